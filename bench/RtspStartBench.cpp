// How soon a viewer sees a picture: ours against a stock GStreamer RTSP
// server (videotestsrc ! x264enc tune=zerolatency ! rtph264pay) at the same
// size, rate, bitrate and key-frame interval, both in this process, side by
// side in one run. A trial is one ffmpeg started with
// "-probesize 32 -analyzeduration 0" and timed from its start to the end of
// its first decoded picture (connection, DESCRIBE, SETUP, PLAY and decoding
// included; the process start costs both servers the same).
//   - first client: a stream nobody watches yet (a new stream name each time);
//   - joining client: a stream that another viewer has watched for a while.
// Prints the median and range of each, and the ratios ours/stock.
// Usage: rtsp_start_bench [trials=7]   (the whole run ends within 5 minutes)
//        rtsp_start_bench --serve SECONDS   (both servers only, to probe by hand)

#include "bench/StockRtspServer.h"
#include "tests/streaming/StreamingTestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRunLimitSec = 300;

// Milliseconds from ffmpeg's start to the end of its first decoded picture;
// -1 when it failed.
double timeToFirstPicture(const std::string& url)
{
    const auto start = Clock::now();
    const auto result
        = sentrel::testing::runCommand("timeout 20 ffmpeg -nostdin -v error -probesize 32 -analyzeduration 0 "
                                       "-rtsp_transport tcp -i '"
            + url + "' -frames:v 1 -f null - 2>&1");
    if (result.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg on %s: %s\n", url.c_str(), result.output.c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A viewer that keeps a stream running while others join.
std::future<sentrel::testing::CommandResult> keepWatching(const std::string& url, int seconds)
{
    return std::async(std::launch::async, [url, seconds] {
        return sentrel::testing::runCommand("timeout " + std::to_string(seconds + 20)
            + " ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url + "' -t " + std::to_string(seconds)
            + " -f null - 2>&1");
    });
}

struct Figures {
    double median = -1, low = -1, high = -1;
};

Figures summarise(std::vector<double> ms)
{
    ms.erase(std::remove(ms.begin(), ms.end(), -1.0), ms.end());
    if (ms.empty())
        return {};
    std::sort(ms.begin(), ms.end());
    return { ms[ms.size() / 2], ms.front(), ms.back() };
}

void print(const char* what, const Figures& ours, const Figures& stock)
{
    std::printf("%-16s ours %6.0f ms (%4.0f-%4.0f)   stock %6.0f ms (%4.0f-%4.0f)   ours/stock %.2f\n", what,
        ours.median, ours.low, ours.high, stock.median, stock.low, stock.high,
        stock.median > 0 ? ours.median / stock.median : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool serve = argc > 2 && std::string(argv[1]) == "--serve";
    const int trials = serve ? 1 : std::clamp(argc > 1 ? std::atoi(argv[1]) : 7, 1, 30);
    // Whatever happens, the run ends.
    std::signal(SIGALRM, [](int) {
        static const char message[] = "rtsp_start_bench: time limit reached\n";
        [[maybe_unused]] auto n = ::write(2, message, sizeof message - 1);
        std::_Exit(2);
    });
    ::alarm(kRunLimitSec);

    sentrel::testing::SyntheticScene scene;
    scene.waitForPicture();
    sentrel::testing::ServerRunner ours;
    bench::StockServer stock;
    std::printf("rtsp_start_bench: ffmpeg -probesize 32 -analyzeduration 0 over TCP, start to first decoded "
                "picture, 320x240 at 10 fps, 150 kbit/s, key frame every 100 frames, %d trials each\n",
        trials);

    // --serve N: both servers only, for N seconds, to look at by hand.
    if (argc > 2 && std::string(argv[1]) == "--serve") {
        std::printf("ours  %s\nstock %s\n", ours.url("streamId=NAME").c_str(), stock.mount("a").c_str());
        for (int i = 0; i < 20; ++i)
            stock.mount("s" + std::to_string(i));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }

    // Warm-up: the first encoder and the first pipeline of the process.
    timeToFirstPicture(ours.url("streamId=warm"));
    timeToFirstPicture(stock.mount("warm"));

    std::vector<double> oursFirst, stockFirst, oursJoin, stockJoin;
    for (int i = 0; i < trials; ++i) {
        const std::string n = std::to_string(i);
        // Alternate which server goes first, so load drifts hit both.
        if (i % 2) {
            stockFirst.push_back(timeToFirstPicture(stock.mount("first" + n)));
            oursFirst.push_back(timeToFirstPicture(ours.url("streamId=first" + n)));
        } else {
            oursFirst.push_back(timeToFirstPicture(ours.url("streamId=first" + n)));
            stockFirst.push_back(timeToFirstPicture(stock.mount("first" + n)));
        }
    }

    const std::string oursRunning = ours.url("streamId=running");
    const std::string stockRunning = stock.mount("running");
    const int watchSeconds = 8 + trials * 3;
    auto oursViewer = keepWatching(oursRunning, watchSeconds);
    auto stockViewer = keepWatching(stockRunning, watchSeconds);
    std::this_thread::sleep_for(4s);
    for (int i = 0; i < trials; ++i) {
        oursJoin.push_back(timeToFirstPicture(oursRunning));
        stockJoin.push_back(timeToFirstPicture(stockRunning));
        // Joins at different points of the key-frame cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 170 * i));
    }
    oursViewer.get();
    stockViewer.get();

    print("first client", summarise(oursFirst), summarise(stockFirst));
    print("joining client", summarise(oursJoin), summarise(stockJoin));
    return 0;
}
