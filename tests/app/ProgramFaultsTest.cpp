// The main program under faults. Its exit: a clip request waiting for its
// future part, a client trickling a header, SIGHUP, and a second signal
// while the shutdown is stalled; exit must come within 10 seconds and leave
// no clip file and no tunnel client behind. Running out of descriptors:
// the HTTP server waits and serves again, the program goes on.

#include "cipher/StoredValue.h"
#include "tests/app/HeadlessProgram.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::FakeSoapServer;
using sentrel::testing::HeadlessProgram;
using sentrel::testing::processesOf;
using sentrel::testing::runCommand;
using sentrel::testing::waitUntil;

// A client that sends a request header one byte at a time, 300 ms apart,
// never finishing it, until the server closes or the test ends.
class TricklingClient {
public:
    explicit TricklingClient(int port)
    {
        thread_ = std::thread([this, port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string header = "GET / HTTP/1.1\r\nX-Slow: ";
                ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
                connected = true;
                while (!stop_ && ::send(fd, "a", 1, MSG_NOSIGNAL) == 1)
                    std::this_thread::sleep_for(300ms);
            }
            ::close(fd);
        });
    }
    ~TricklingClient()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> connected { false };

private:
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

std::vector<fs::path> clipFiles(const fs::path& folder)
{
    std::vector<fs::path> clips;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("prebuffer_", 0) == 0)
            clips.push_back(entry.path());
    return clips;
}

// Sends `signal` and gives how long the program took to end (or the limit).
std::chrono::milliseconds timeToExit(platform::Process& process, int signal, std::chrono::milliseconds limit)
{
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(process.pid(), signal), 0);
    process.waitFor(static_cast<std::uint32_t>(limit.count()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
}

TEST(ProgramShutdown, SigtermWhileAClipWaitsAndAHeaderTricklesEndsWithinTenSeconds)
{
    FakeSoapServer service;
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    // A clip whose future part lies a minute ahead: answered at once, then
    // its connection waits.
    const std::string user = cipher::decipherStoredValue(program.userValue("CAMERA_USERNAME"));
    const std::string password = cipher::decipherStoredValue(program.userValue("CAMERA_PASSWORD"));
    const std::string answerFile = (program.folder / "clip-answer").string();
    auto clip = platform::Process::start("/bin/sh",
        { "-c", "exec curl -s -m 90 -u \"$0\" \"$1\" > \"$2\"", user + ":" + password,
            "http://127.0.0.1:62000/axis-cgi/fetchReel.cgi?length=60&preOffset=0&token=T", answerFile });
    ASSERT_TRUE(clip);
    ASSERT_TRUE(
        waitUntil([&] { return sentrel::testing::readFile(answerFile).find("SUCCESS") != std::string::npos; }, 20s))
        << program.log();
    TricklingClient trickle(62000);
    ASSERT_TRUE(waitUntil([&] { return trickle.connected.load(); }, 5s));
    std::this_thread::sleep_for(1s);

    EXPECT_LT(timeToExit(*program.process, SIGTERM, 15s), 10s) << program.log();
    ASSERT_FALSE(program.process->isRunning()) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
    EXPECT_TRUE(clipFiles(program.folder.path()).empty());
    EXPECT_TRUE(waitUntil([&] { return processesOf(program.client()).empty(); }, 5s)) << "no tunnel client is left";
    clip->waitFor(5000);
}

TEST(ProgramShutdown, SighupShutsDownLikeSigterm)
{
    FakeSoapServer service;
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    EXPECT_LT(timeToExit(*program.process, SIGHUP, 15s), 10s) << program.log();
    ASSERT_FALSE(program.process->isRunning()) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
    EXPECT_TRUE(waitUntil([&] { return processesOf(program.client()).empty(); }, 5s)) << "no tunnel client is left";
}

// A header that trickles keeps the shutdown in its 2 s grace for the HTTP
// connections; a second SIGTERM meanwhile ends the process at once, with
// exit code 1 where the finished shutdown would give 0.
TEST(ProgramShutdown, SecondSigtermEndsAShutdownInProgressAtOnce)
{
    FakeSoapServer service;
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();
    TricklingClient trickle(62000);
    ASSERT_TRUE(waitUntil([&] { return trickle.connected.load(); }, 5s));
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(program.process->isRunning()) << "the shutdown should still give the connection its grace";
    EXPECT_LT(timeToExit(*program.process, SIGTERM, 10s), 1500ms) << program.log();
    ASSERT_FALSE(program.process->isRunning());
    EXPECT_EQ(program.process->exitCode(), 1) << program.log();
    EXPECT_NE(program.log().find("ending at once"), std::string::npos) << program.log();
    EXPECT_TRUE(waitUntil([&] { return processesOf(program.client()).empty(); }, 5s)) << "no tunnel client is left";
}

// Open descriptors of a process.
std::size_t descriptorsOf(pid_t pid)
{
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// The program runs with few descriptors; idle clients take the rest, so
// accept fails with EMFILE. That is no reason to end: once the clients are
// gone the server serves again.
TEST(ProgramFaults, RunningOutOfDescriptorsIsSurvived)
{
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer tests whether memory is readable through a
    // pipe; with no descriptor left that fails, and it reports the program's
    // next new thread as an object of the wrong type.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
    constexpr int kDescriptorLimit = 192;
    FakeSoapServer service;
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start("ulimit -n " + std::to_string(kDescriptorLimit) + "; "));
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    // Clients until the program has no descriptor left. Each connect is
    // given a moment: the listen queue is short, and a burst of connects
    // would mostly wait for SYN retries.
    std::vector<platform::UniqueFd> clients;
    const auto full = [&] { return descriptorsOf(program.process->pid()) >= kDescriptorLimit - 1; };
    for (int i = 0; i < kDescriptorLimit + 40 && !full(); ++i) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(fd);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(62000);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd writable { fd.get(), POLLOUT, 0 };
        ::poll(&writable, 1, 200);
        clients.push_back(std::move(fd));
    }
    EXPECT_TRUE(waitUntil(full, 10s)) << descriptorsOf(program.process->pid()) << " descriptors\n" << program.log();
    std::this_thread::sleep_for(2s); // accept keeps failing meanwhile
    ASSERT_TRUE(program.process->isRunning()) << program.log();

    clients.clear();
    EXPECT_TRUE(
        waitUntil([&] { return runCommand("curl -s -m 5 http://127.0.0.1:62000/").output == "camera home"; }, 20s))
        << program.log();
    EXPECT_TRUE(program.process->isRunning()) << program.log();
    EXPECT_EQ(program.log().find("cannot be bound"), std::string::npos) << program.log();
    EXPECT_LT(timeToExit(*program.process, SIGTERM, 15s), 10s) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
}

} // namespace
