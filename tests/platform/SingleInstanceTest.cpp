#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace platform {
namespace {

using Status = SingleInstance::Status;

// Claims live machine-wide: names carry the process id so parallel test runs stay apart.
std::string uniqueName(std::string_view what)
{
    return "Global\\{test-" + std::to_string(::getpid()) + "-" + std::string(what) + "}";
}

// Kills and reaps a child process however the test ends.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { killNow(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void killNow()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

TEST(SingleInstance, SecondClaimOfTheSameNameSeesTheFirst)
{
    const std::string longName(300, 'x');
    struct Case {
        std::string first, second;
        bool sameClaim;
    };
    const Case kCases[] = {
        {uniqueName("same"), uniqueName("same"), true},
        {uniqueName("other"), uniqueName("other2"), false},
        {uniqueName("case"), uniqueName("CASE"), false},
        // Names too long for the system still differ by their last character.
        {uniqueName("long") + longName + "a", uniqueName("long") + longName + "a", true},
        {uniqueName("long") + longName + "b", uniqueName("long") + longName + "c", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        const auto first = SingleInstance::acquire(c.first);
        ASSERT_EQ(first.status(), Status::Acquired);
        const auto second = SingleInstance::acquire(c.second);
        EXPECT_EQ(second.alreadyRunning(), c.sameClaim);
        EXPECT_EQ(second.status(), c.sameClaim ? Status::AlreadyRunning : Status::Acquired);
    }
}

TEST(SingleInstance, ClaimLastsAsLongAsItsOwnerEvenWhenMoved)
{
    const auto name = uniqueName("moved");
    {
        auto first = SingleInstance::acquire(name);
        ASSERT_EQ(first.status(), Status::Acquired);
        const auto moved = std::move(first);
        EXPECT_EQ(moved.status(), Status::Acquired);
        EXPECT_EQ(first.status(), Status::Unavailable);
        EXPECT_TRUE(SingleInstance::acquire(name).alreadyRunning());
    }
    EXPECT_EQ(SingleInstance::acquire(name).status(), Status::Acquired);
}

TEST(SingleInstance, ClaimOfAnotherProcessHoldsUntilThatProcessDies)
{
    const auto name = uniqueName("crash");
    int toParent[2];
    ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: claim the name, report, and wait to be killed (never longer than a minute).
        ::alarm(60);
        const auto claim = SingleInstance::acquire(name);
        const char report = claim.status() == Status::Acquired ? 'A' : 'x';
        if (::write(toParent[1], &report, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ChildProcess child(pid);
    ::close(toParent[1]);
    char report = 0;
    ASSERT_EQ(::read(toParent[0], &report, 1), 1);
    ::close(toParent[0]);
    ASSERT_EQ(report, 'A');

    EXPECT_TRUE(SingleInstance::acquire(name).alreadyRunning());
    child.killNow(); // no chance to clean up, like a crash
    EXPECT_EQ(SingleInstance::acquire(name).status(), Status::Acquired);
}

TEST(SingleInstance, ProgramsStartedByTheHolderDoNotKeepTheClaim)
{
    const auto name = uniqueName("spawned");
    pid_t pid = -1;
    {
        const auto claim = SingleInstance::acquire(name);
        ASSERT_EQ(claim.status(), Status::Acquired);
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    ChildProcess child(pid);
    EXPECT_EQ(SingleInstance::acquire(name).status(), Status::Acquired);
}

} // namespace
} // namespace platform
