// What a client on the LAN can make the RTSP server hold: connections past
// the limit are answered 503 and closed, sessions and paths nobody uses are
// forgotten, and memory stays flat under any sequence of stream names.

#include "tests/streaming/StreamingTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>

namespace {

// The sanitizers' allocators keep freed memory on purpose, and slow every
// request down: there the sizes are smaller and memory is not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
constexpr int kNames = 60;
constexpr int kIdleConnections = 200;
#else
constexpr bool kJudgeMemory = true;
constexpr int kNames = 300;
constexpr int kIdleConnections = 1000;
#endif

using namespace std::chrono_literals;
using namespace sentrel::testing;
using sentrel::testing::waitUntil;

// Whether the server has closed `fd` (a read gives end of file) within
// `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit)
{
    timeval timeout { static_cast<time_t>(limit.count() / 1000),
        static_cast<suseconds_t>(limit.count() % 1000 * 1000) };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

std::size_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

std::string md5(const std::string& text)
{
    gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size()));
    std::string out(sum);
    g_free(sum);
    return out;
}

// A DESCRIBE with Digest credentials: the challenge, then the answer, on
// one connection.
int describeWithDigest(int port, const std::string& path, const std::string& user, const std::string& password)
{
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
    const RtspAnswer challenge = rtspRequest(port, "DESCRIBE", url);
    std::smatch realm, nonce;
    if (!std::regex_search(challenge.headers, realm, std::regex("realm=\"([^\"]*)\""))
        || !std::regex_search(challenge.headers, nonce, std::regex("nonce=\"([^\"]*)\"")))
        return challenge.status;
    const std::string ha1 = md5(user + ":" + realm[1].str() + ":" + password);
    const std::string ha2 = md5("DESCRIBE:" + url);
    const std::string response = md5(ha1 + ":" + nonce[1].str() + ":" + ha2);
    return rtspRequest(port, "DESCRIBE", url,
        "Authorization: Digest username=\"" + user + "\", realm=\"" + realm[1].str() + "\", nonce=\"" + nonce[1].str()
            + "\", uri=\"" + url + "\", response=\"" + response + "\"\r\n")
        .status;
}

// Frames one client decodes in `seconds` of playing.
std::future<int> playFor(const std::string& url, int seconds)
{
    return std::async(std::launch::async, [url, seconds] {
        const auto result = runCommand("timeout " + std::to_string(seconds + 20)
            + " ffprobe -v error -rtsp_transport tcp -select_streams v:0 -read_intervals %+" + std::to_string(seconds)
            + " -count_frames -show_entries stream=nb_read_frames "
              "-of csv=p=0 '"
            + url + "' 2>/dev/null");
        try {
            return std::stoi(result.output);
        } catch (...) {
            return 0;
        }
    });
}

class RtspLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { scene_.waitForPicture(); }
    SyntheticScene scene_;
};

TEST_F(RtspLimitsTest, ConnectionsPastTheLimitAreAnswered503AndClosed)
{
    ServerRunner runner(std::nullopt, streaming::RtspServerLimits { .maxConnections = 4 });
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(connectTo(runner.port()));
    // Accepted one after the other: wait until all four are counted.
    std::this_thread::sleep_for(300ms);

    const RtspAnswer refused = rtspRequest(runner.port(), "DESCRIBE", runner.url("streamId=over"));
    EXPECT_EQ(refused.status, 503) << refused.headers;
    // A client past the limit that says nothing is not kept either.
    platform::UniqueFd silent = connectTo(runner.port());
    ASSERT_TRUE(silent);
    EXPECT_TRUE(closedByPeer(silent.get(), 5000ms));

    held.clear();
    EXPECT_TRUE(waitUntil(
        [&] { return rtspRequest(runner.port(), "DESCRIBE", runner.url("streamId=after")).status == 200; }, 10s));
}

TEST_F(RtspLimitsTest, SessionsNobodyUsesAreForgottenWithTheirPaths)
{
    ServerRunner runner(std::nullopt, streaming::RtspServerLimits { .idleSessionMs = 3000 });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(
            rtspRequest(runner.port(), "DESCRIBE", runner.url("streamId=s" + std::to_string(i) + "&fps=5")).status,
            200);
    // (Not a count of all twenty: under a sanitizer the first may already
    // have gone by now.)
    EXPECT_TRUE(runner.server().sessionParameters("s19").has_value());

    // A session with a client outlives the idle time and keeps its
    // parameters; the others go.
    auto playing = playFor(runner.url("streamId=kept&fps=5"), 9);
    ASSERT_TRUE(waitUntil([&] { return runner.server().sessionParameters("kept").has_value(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return runner.server().sessionCount() == 1; }, 8s))
        << runner.server().sessionCount() << " sessions";
    EXPECT_EQ(runner.server().sessionParameters("kept")->fps, 5);
    EXPECT_GT(playing.get(), 10);
    EXPECT_TRUE(waitUntil([&] { return runner.server().sessionCount() == 0; }, 15s));

    // A forgotten name may be used again, with new parameters.
    EXPECT_EQ(rtspRequest(runner.port(), "DESCRIBE", runner.url("streamId=s0&fps=7")).status, 200);
    EXPECT_EQ(runner.server().sessionParameters("s0")->fps, 7);
}

// Many distinct stream names with valid credentials, then a flood of idle
// connections: memory stays flat, comes back once the names are forgotten,
// and a viewer plays throughout.
TEST_F(RtspLimitsTest, ManyNamesAndIdleConnectionsLeaveMemoryFlat)
{
    // The program limits malloc to two arenas at start; without it, each of
    // the up to 64 client threads may hold freed memory in an arena of its own.
    mallopt(M_ARENA_MAX, 2);
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1200u) << "too few descriptors for the test";

    const streaming::CameraCredentials credentials { "viewer", "s3cret" };
    ServerRunner runner(credentials, streaming::RtspServerLimits { .idleSessionMs = 5000 });
    const std::string viewer = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(runner.port()) + "/";
    // Warm up what every session needs once (encoder, payloader, threads).
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(describeWithDigest(runner.port(), "streamId=warm" + std::to_string(i), "viewer", "s3cret"), 200);
    ASSERT_TRUE(waitUntil([&] { return runner.server().sessionCount() == 0; }, 20s));
    // The viewer's own session (its encoder, some 7 MiB) is not what is
    // judged: the base is taken once it plays.
    auto during = playFor(viewer + "streamId=viewer", 10);
    ASSERT_TRUE(waitUntil([&] { return runner.server().sessionParameters("viewer").has_value(); }, 20s));
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = residentKiB();

    for (int i = 0; i < kNames; ++i)
        ASSERT_EQ(describeWithDigest(runner.port(),
                      "streamId=n" + std::to_string(i) + "&fps=" + std::to_string(1 + i % 25), "viewer", "s3cret"),
            200)
            << i;
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(runner.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        idle.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(3s);
    const std::size_t peak = residentKiB();
    if (kJudgeMemory) {
        EXPECT_LT(peak, before + 10 * 1024) << "KiB before " << before << ", at the peak " << peak;
    }
    EXPECT_GT(during.get(), 50) << "the viewer kept playing";

    idle.clear();
    EXPECT_TRUE(waitUntil([&] { return runner.server().sessionCount() == 0; }, 30s))
        << runner.server().sessionCount() << " sessions";
    std::this_thread::sleep_for(2s);
    const std::size_t after = residentKiB();
    // The client threads the flood started stay in the library's pool; the
    // sessions' memory goes back.
    if (kJudgeMemory) {
        EXPECT_LE(after, peak) << "KiB before " << before << ", at the peak " << peak << ", after " << after;
        EXPECT_LT(after, before + 10 * 1024) << "KiB before " << before << ", after " << after;
    }
    EXPECT_GT(playFor(viewer + "streamId=viewer", 3).get(), 15) << "a viewer plays afterwards";
}

} // namespace
