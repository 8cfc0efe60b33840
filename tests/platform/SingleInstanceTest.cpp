/*
 * Tests a named claim on a machine-wide name: while one owner holds it, later claims of the same
 * name report AlreadyRunning, and once the owner object is destroyed or its process dies the name
 * can be acquired again. Moving a claim hands it to the new object, and programs spawned by the
 * holder do not keep it. A holder that calls listen accepts connections and sees the peer's uid.
 * Cases that need another process fork or spawn one, and ChildProcess kills and reaps it on every
 * path.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Passed to posix_spawnp below, so the spawned program gets this process's environment.
extern char** environ;

namespace platform {
namespace {

using Status = SingleInstance::Status;

// Claims live machine-wide: names carry the process id so parallel test runs stay apart.
std::string uniqueName(std::string_view what)
{
    // For pid 1234 and "same" this gives "Global\\{test-1234-same}".
    return "Global\\{test-" + std::to_string(::getpid()) + "-" + std::string(what) + "}";
}

// Kills and reaps a child process however the test ends.
class ChildProcess {
public:
    // A pid of zero or less means there is nothing to kill.
    explicit ChildProcess(pid_t pid)
        : pid_(pid)
    {
    }
    ~ChildProcess() { killNow(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends SIGKILL, then blocks in waitpid so no zombie is left. Setting pid_ to -1 makes the
    // destructor do nothing after an explicit call.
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
    // The 300 'x' characters sit before the final character, so the long names in a pair differ
    // only at their end.
    const std::string longName(300, 'x');
    struct Case {
        std::string first, second;
        bool sameClaim;
    };
    const Case kCases[] = {
        { uniqueName("same"), uniqueName("same"), true },
        { uniqueName("other"), uniqueName("other2"), false },
        { uniqueName("case"), uniqueName("CASE"), false },
        // Names too long for the system still differ by their last character.
        { uniqueName("long") + longName + "a", uniqueName("long") + longName + "a", true },
        { uniqueName("long") + longName + "b", uniqueName("long") + longName + "c", false },
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        // first stays alive while second is acquired, because the claim lasts only as long as its
        // object.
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
        // The moved-from object no longer holds anything.
        EXPECT_EQ(first.status(), Status::Unavailable);
        EXPECT_TRUE(SingleInstance::acquire(name).alreadyRunning());
    }
    // Both objects are gone here, so the name is free again.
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
        char* argv[] = { sleep, seconds, nullptr };
        // sleep starts while the claim is held and outlives it. The claim object is destroyed at
        // the end of this block.
        ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    // Kills the 60-second sleep when the test ends.
    ChildProcess child(pid);
    EXPECT_EQ(SingleInstance::acquire(name).status(), Status::Acquired);
}

TEST(SingleInstance, OnlyAListeningHolderCanBeConnectedTo)
{
    using namespace std::chrono_literals;
    const auto name = uniqueName("listen");
    int error = 0;
    EXPECT_FALSE(SingleInstance::connectToHolder(name, 2s, error)) << "nobody holds the name";
    EXPECT_EQ(error, ECONNREFUSED);

    auto holder = SingleInstance::acquire(name);
    ASSERT_EQ(holder.status(), Status::Acquired);
    // Before listen there is no socket (-1), and acceptPeer returns nothing.
    EXPECT_EQ(holder.listeningSocket(), -1);
    EXPECT_FALSE(holder.acceptPeer());
    EXPECT_FALSE(SingleInstance::connectToHolder(name, 2s, error)) << "the holder does not listen yet";
    EXPECT_EQ(error, ECONNREFUSED);

    ASSERT_TRUE(holder.listen());
    ASSERT_GE(holder.listeningSocket(), 0);
    EXPECT_FALSE(holder.acceptPeer()) << "nobody waits: must not block";

    const UniqueFd client = SingleInstance::connectToHolder(name, 2s, error);
    ASSERT_TRUE(client) << error;
    // Connecting claims nothing.
    EXPECT_TRUE(SingleInstance::acquire(name).alreadyRunning());
    // Waits up to 5 s for the pending connection, because acceptPeer does not block.
    pollfd waiting { holder.listeningSocket(), POLLIN, 0 };
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    auto peer = holder.acceptPeer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::geteuid());
    ASSERT_EQ(::write(peer->socket.get(), "hi", 2), 2);
    char got[2] = {};
    EXPECT_EQ(::read(client.get(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");

    // A listening claim still ends with its holder.
    holder = SingleInstance::acquire(uniqueName("other"));
    EXPECT_FALSE(SingleInstance::connectToHolder(name, 2s, error));
    EXPECT_EQ(SingleInstance::acquire(name).status(), Status::Acquired);
}

TEST(SingleInstance, ConnectingToAHolderThatNeverAcceptsGivesUpInTime)
{
    using namespace std::chrono_literals;
    const auto name = uniqueName("full");
    auto holder = SingleInstance::acquire(name);
    ASSERT_EQ(holder.status(), Status::Acquired);
    // A backlog of 1 lets only a few connections queue before the next one waits for room.
    ASSERT_TRUE(holder.listen(1));
    // The queue fills up; the next one waits for room at most its limit.
    std::vector<UniqueFd> queued;
    int error = 0;
    const auto started = std::chrono::steady_clock::now();
    // The loop stops at the first error. At most 8 attempts of 300 ms each run, so the 30 s bound
    // leaves plenty of slack.
    for (int i = 0; i < 8 && error == 0; ++i) {
        UniqueFd client = SingleInstance::connectToHolder(name, 300ms, error);
        if (client)
            queued.push_back(std::move(client));
    }
    EXPECT_EQ(error, EAGAIN);
    EXPECT_FALSE(queued.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

} // namespace
} // namespace platform
