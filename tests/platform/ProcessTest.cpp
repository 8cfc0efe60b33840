// Child processes: start, exit codes, failed starts, stopping, and that no
// child is ever left a zombie.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "tests/support/WaitUntil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sentrel::testing::waitUntil;

constexpr std::uint32_t kGenerousMs = 20000;

Process startPeer(const std::vector<std::string>& commands)
{
    auto peer = Process::start(PLATFORM_TEST_PEER, commands);
    if (!peer)
        ADD_FAILURE() << "cannot start the peer: " << std::strerror(errno);
    return std::move(peer.value());
}

// Whether `pid` is still a child of this process, running or a zombie
// waiting to be reaped. (A reaped pid that was reused belongs to someone else.)
bool isOurChild(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // pid (comm) state ppid ...; comm may hold spaces, so parse after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent == getpid();
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path()
            / ("process-test-" + std::to_string(getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST(Process, ReportsExitCode)
{
    for (const int code : { 0, 3, 255 }) {
        Process peer = startPeer({ "exit", std::to_string(code) });
        EXPECT_GT(peer.pid(), 0);
        ASSERT_TRUE(peer.waitFor(kGenerousMs)) << code;
        EXPECT_FALSE(peer.isRunning());
        EXPECT_EQ(peer.exitCode(), code);
    }
}

TEST_F(ProcessTest, ProgramThatCannotRunIsAFailedStart)
{
    const auto notExecutable = folder_ / "plain.txt";
    std::ofstream(notExecutable) << "not a program\n";
    struct Case {
        std::string path;
        int error;
    };
    const Case kCases[] = {
        { (folder_ / "missing-program").string(), ENOENT },
        { notExecutable.string(), EACCES },
        { folder_.string(), EACCES },
    };
    for (const auto& c : kCases) {
        errno = 0;
        auto process = Process::start(c.path, { "exit", "0" });
        EXPECT_FALSE(process.has_value()) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

TEST(Process, StopsTheChildOnRequest)
{
    struct Case {
        const char* how;
        bool (Process::*stop)();
        int exitCode;
    };
    const Case kCases[] = {
        { "terminate", &Process::terminate, 128 + SIGTERM },
        { "kill", &Process::kill, 128 + SIGKILL },
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.how);
        Process peer = startPeer({ "hold" });
        EXPECT_TRUE(peer.isRunning());
        EXPECT_EQ(peer.exitCode(), std::nullopt);
        const auto start = Clock::now();
        EXPECT_FALSE(peer.waitFor(100));
        EXPECT_GE(Clock::now() - start, 100ms);

        EXPECT_TRUE((peer.*c.stop)());
        ASSERT_TRUE(peer.waitFor(kGenerousMs));
        EXPECT_EQ(peer.exitCode(), c.exitCode);
        EXPECT_FALSE((peer.*c.stop)()) << "nothing left to stop";
    }
}

TEST(Process, MovedObjectWatchesTheSameChild)
{
    Process original = startPeer({ "hold" });
    const pid_t pid = original.pid();
    std::vector<Process> owners;
    owners.push_back(std::move(original));
    EXPECT_EQ(owners.front().pid(), pid);
    EXPECT_TRUE(owners.front().kill());
    ASSERT_TRUE(owners.front().waitFor(kGenerousMs));
    EXPECT_EQ(owners.front().exitCode(), 128 + SIGKILL);
}

TEST(Process, LeavesNoZombie)
{
    // Watched to its end.
    pid_t pid = 0;
    {
        Process peer = startPeer({ "exit", "0" });
        pid = peer.pid();
        ASSERT_TRUE(peer.waitFor(kGenerousMs));
        EXPECT_FALSE(isOurChild(pid));
    }

    // Ended, but never looked at before the object went away.
    {
        Process peer = startPeer({ "exit", "0" });
        pid = peer.pid();
        ASSERT_TRUE(waitUntil([&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            return line.find(") Z ") != std::string::npos;
        }));
    }
    EXPECT_FALSE(isOurChild(pid));

    // Still running when the object went away, ended later by someone else.
    {
        Process peer = startPeer({ "hold" });
        pid = peer.pid();
    }
    EXPECT_TRUE(isOurChild(pid)) << "destroying the object does not end the child";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return !isOurChild(pid); }));
}

TEST(Process, ChildInheritsNoDescriptorsAndNoIgnoredSignals)
{
    // A descriptor open across exec, as a careless caller might leave one.
    UniqueFd inheritable(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable);
    Process counter = startPeer({ "fds" });
    ASSERT_TRUE(counter.waitFor(kGenerousMs));
    EXPECT_EQ(counter.exitCode(), 0) << "descriptors above 2 open in the child";

    struct sigaction ignore { };
    struct sigaction previous { };
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    Process checker = startPeer({ "sigpipe" });
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(checker.waitFor(kGenerousMs));
    EXPECT_EQ(checker.exitCode(), 0) << "SIGPIPE still ignored in the child";
}

// Puts whatever descriptor 3 is (the test runner may leave one open) aside
// for the time of a case, and back afterwards.
class Descriptor3Aside {
public:
    Descriptor3Aside()
    {
        flags_ = ::fcntl(Process::kPassedFd, F_GETFD);
        if (flags_ >= 0) {
            saved_.reset(::fcntl(Process::kPassedFd, F_DUPFD_CLOEXEC, 30));
            ::close(Process::kPassedFd);
        }
    }
    ~Descriptor3Aside()
    {
        if (saved_)
            ::dup3(saved_.get(), Process::kPassedFd, (flags_ & FD_CLOEXEC) ? O_CLOEXEC : 0);
    }
    Descriptor3Aside(const Descriptor3Aside&) = delete;
    Descriptor3Aside& operator=(const Descriptor3Aside&) = delete;

private:
    int flags_ = -1;
    UniqueFd saved_;
};

// The one descriptor a caller passes arrives as descriptor 3, named by an
// environment entry that replaces the inherited one; nothing else of ours
// comes along, so the child's end is the pipe's end.
TEST(Process, PassesOneDescriptorWithItsEnvironmentEntry)
{
    // Open across exec, but not passed; kept off descriptor 3, which one
    // case needs.
    UniqueFd opened(open("/dev/null", O_RDONLY));
    UniqueFd inheritable(fcntl(opened.get(), F_DUPFD, 20));
    opened.reset();
    ASSERT_TRUE(inheritable);
    ASSERT_EQ(::setenv("SENTREL_PEER_FD", "99", 1), 0);
    struct Case {
        const char* what;
        bool alreadyNumbered3; // the caller's descriptor has the child's number
    };
    constexpr Case kCases[] = { { "another number", false }, { "number 3", true } };
    for (const Case& c : kCases) {
        const Descriptor3Aside aside;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd writeEnd(ends[1]);
        // Off descriptor 3 too.
        UniqueFd readEnd(fcntl(ends[0], F_DUPFD_CLOEXEC, 20));
        ::close(ends[0]);
        if (c.alreadyNumbered3) {
            writeEnd.reset(::dup3(writeEnd.get(), Process::kPassedFd, O_CLOEXEC));
        } else if (writeEnd.get() == Process::kPassedFd) {
            writeEnd.reset(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 10));
        }
        ASSERT_EQ(writeEnd.get() == Process::kPassedFd, c.alreadyNumbered3) << c.what;

        ProcessOptions options;
        options.passedFd = writeEnd.get();
        options.environment = { "SENTREL_PEER_FD=3" };
        auto peer = Process::start(PLATFORM_TEST_PEER, { "say", "SENTREL_PEER_FD", "hello", "fds" }, options);
        ASSERT_TRUE(peer) << c.what << ": " << std::strerror(errno);
        writeEnd.reset();
        ASSERT_TRUE(peer->waitFor(kGenerousMs)) << c.what;
        EXPECT_EQ(peer->exitCode(), 1) << c.what << ": descriptors above 2 in the child, or nothing said (3)";

        // Reaching the end shows that no other copy of the write end lives.
        std::string heard;
        bool ended = false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (!ended && Clock::now() < deadline) {
            pollfd entry { readEnd.get(), POLLIN, 0 };
            if (::poll(&entry, 1, 100) != 1)
                continue;
            char buffer[64];
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0)
                heard.append(buffer, static_cast<std::size_t>(n));
            ended = n <= 0;
        }
        EXPECT_TRUE(ended) << c.what << ": the pipe did not end with the child";
        EXPECT_EQ(heard, "hello") << c.what;
    }
    ::unsetenv("SENTREL_PEER_FD");
}

} // namespace
} // namespace platform
