// CPU time the program spends reading a live camera source: a 320x240
// stream at 10 frames a second, sent by a gst-launch-1.0 process of its own
// (its CPU is not counted), read through CameraSource as the camera reader
// does (every frame taken and copied into a picture of ours).
//   shm: raw BGR pictures over a shared-memory socket
//   rtp: H.264 over RTP on a loopback UDP port (decoded here)
// Usage: camera_read_bench shm|rtp [seconds]   (default 60)
// Prints the frames read, the CPU ticks of this process (/proc/self/stat)
// and its peak resident memory (VmHWM of /proc/self/status).

#include "capture/CameraSource.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRawCaps = "video/x-raw,format=BGR,width=320,height=240,framerate=10/1";
constexpr const char* kRtpCaps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96";

// User plus system time of this process, in clock ticks.
long cpuTicks()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: the fields count from its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// A "Vm...:  N kB" line of /proc/self/status, in KiB.
long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

int freeUdpPort()
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

struct Scenario {
    std::vector<std::string> sender; // gst-launch-1.0 words
    std::string receiver; // the camera source text
};

std::optional<Scenario> scenario(const std::string& name, const std::filesystem::path& socket)
{
    if (name == "shm")
        return Scenario { { "-q", "videotestsrc", "is-live=true", "pattern=ball", "!", kRawCaps, "!", "shmsink",
                              "socket-path=" + socket.string(), "wait-for-connection=false", "shm-size=4000000" },
            "shmsrc socket-path=" + socket.string() + " is-live=true do-timestamp=true ! " + kRawCaps
                + " ! videoconvert ! appsink" };
    if (name == "rtp") {
        const std::string port = std::to_string(freeUdpPort());
        return Scenario { { "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                              "video/x-raw,width=320,height=240,framerate=10/1", "!", "x264enc", "tune=zerolatency",
                              "speed-preset=ultrafast", "key-int-max=10", "!", "rtph264pay", "config-interval=1",
                              "pt=96", "!", "udpsink", "host=127.0.0.1", "port=" + port },
            std::string("udpsrc address=127.0.0.1 port=") + port + " caps=\"" + kRtpCaps
                + "\" ! rtph264depay ! avdec_h264 ! videoconvert ! appsink" };
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string name = argc > 1 ? argv[1] : "shm";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    // The bench ends by itself whatever happens to the stream.
    ::alarm(static_cast<unsigned>(seconds) + 60);

    const auto socket = std::filesystem::temp_directory_path() / ("camera_read_bench." + std::to_string(::getpid()));
    const auto chosen = scenario(name, socket);
    if (!chosen || seconds <= 0) {
        std::fprintf(stderr, "usage: camera_read_bench shm|rtp [seconds]\n");
        return 2;
    }
    auto sender = platform::Process::start("/usr/bin/gst-launch-1.0", chosen->sender);
    if (!sender) {
        std::perror("gst-launch-1.0");
        return 1;
    }
    // The shm socket, or the RTP sender's start, must be there first.
    for (int i = 0; i < 100 && name == "shm" && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const capture::CameraDevice device { capture::CameraDevice::Kind::Configured, chosen->receiver, chosen->receiver,
        {} };
    auto source = capture::CameraSource::open(device);
    if (!source) {
        sender->kill();
        std::filesystem::remove(socket);
        return 1;
    }
    // The first frames carry the start-up: counted from the first one on.
    using Grab = capture::CameraSource::Grab;
    cv::Mat frame;
    Grab first = Grab::Waiting;
    while ((first = source->grab(100)) == Grab::Waiting)
        ;
    if (first == Grab::Frame)
        source->retrieve(frame);
    const long ticks0 = cpuTicks();
    const auto t0 = Clock::now();
    int frames = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        const Grab grabbed = source->grab(100);
        if (grabbed == Grab::Waiting)
            continue;
        if (grabbed == Grab::Ended || !source->retrieve(frame))
            break;
        ++frames;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const long ticks = cpuTicks() - ticks0;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("%s: %d frames of %dx%d in %.1f s, CPU %ld ticks (%.2f s, %.2f%% of one core), peak RSS %ld KiB\n",
        name.c_str(), frames, frame.cols, frame.rows, elapsed, ticks, ticks / hz, 100.0 * ticks / hz / elapsed,
        statusKiB("VmHWM"));
    source.reset();
    sender->kill();
    sender->waitFor(5000);
    std::filesystem::remove(socket);
    return 0;
}
