// The event shared between processes by name, exercised across real
// processes (the test peer) where that is the point.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "tests/platform/EventModeCases.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for waits that normally end much sooner; it is only reached on failure and keeps a
// stuck peer from hanging the run.
constexpr std::uint32_t kGenerousMs = 20000;

// Names unique to this test process, so that parallel runs do not meet.
std::string uniqueName(const std::string& tag)
{
    // Grows on each call, so the same tag twice still gives two names, such as
    // "ipc-test-4242-ready-3" then "ipc-test-4242-ready-4".
    static int counter = 0;
    return "ipc-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(++counter);
}

// The mode and initial state take effect only when the name is new; opening an existing name keeps
// that event's own mode and state.
NamedEvent openEvent(
    const std::string& name, ResetMode mode = ResetMode::Manual, InitialState initial = InitialState::NonSignalled)
{
    auto event = NamedEvent::open(name, mode, initial);
    if (!event)
        ADD_FAILURE() << "cannot open " << name << ": " << std::strerror(errno);
    return std::move(event.value());
}

// The commands become the peer's arguments, read as a sequence of operations such as "set <name>"
// or "wait <name> <ms>".
Process startPeer(const std::vector<std::string>& commands)
{
    auto peer = Process::start(PLATFORM_TEST_PEER, commands);
    if (!peer)
        ADD_FAILURE() << "cannot start the peer: " << std::strerror(errno);
    return std::move(peer.value());
}

// The peer's exit code; a peer that does not end in time is killed and
// reported as -1.
int finish(Process& peer)
{
    if (!peer.waitFor(kGenerousMs)) {
        peer.kill();
        // After the kill the wait has no limit, so the peer has surely ended before the test moves
        // on.
        peer.waitFor(kInfinite);
        return -1;
    }
    // The exit code is read only after waitFor reported the end.
    return *peer.exitCode();
}

TEST(NamedEvent, OperationsFollowResetMode)
{
    for (const auto& c : sentrel::testing::kEventModeCases) {
        // Each case gets a new name, so no state carries over from the case before.
        NamedEvent event = openEvent(uniqueName("modes"), c.mode, c.initial);
        EXPECT_EQ(sentrel::testing::runOperations(event, c.operations), c.waits) << sentrel::testing::describe(c);
    }
}

TEST(NamedEvent, SecondOpenSharesTheEventWithItsModeAndState)
{
    const std::string name = uniqueName("shared");
    NamedEvent first = openEvent(name, ResetMode::Manual, InitialState::Signalled);
    EXPECT_FALSE(first.alreadyExisted());

    // The Auto and NonSignalled arguments are ignored here: two zero waits both succeed, which an
    // automatic reset would not allow, and the second reset is then seen through first.
    NamedEvent second = openEvent(name, ResetMode::Auto, InitialState::NonSignalled);
    EXPECT_TRUE(second.alreadyExisted());
    EXPECT_EQ(second.wait(0), WaitResult::Signalled) << "the state of the existing event";
    EXPECT_EQ(second.wait(0), WaitResult::Signalled) << "the manual reset of the existing event";
    second.reset();
    EXPECT_EQ(first.wait(0), WaitResult::Timeout);

    NamedEvent other = openEvent(uniqueName("other"));
    EXPECT_FALSE(other.alreadyExisted());
    first.set();
    EXPECT_EQ(other.wait(0), WaitResult::Timeout) << "another name is another event";
}

TEST(NamedEvent, NamesAreCheckedAndSeparatorsAllowed)
{
    struct Case {
        std::string name;
        int error; // 0: opens
    };
    // Empty names and names with an embedded NUL give EINVAL, 300 characters give ENAMETOOLONG,
    // and backslashes, slashes and spaces are accepted.
    const Case kCases[] = {
        { "", EINVAL },
        { std::string("a\0b", 3), EINVAL },
        { std::string(300, 'x'), ENAMETOOLONG },
        { uniqueName("Local\\KIVO/CLIENT"), 0 },
        { uniqueName("Capture Thread Event"), 0 },
    };
    for (const auto& c : kCases) {
        // Cleared so that a value left by an earlier call cannot match the expected error.
        errno = 0;
        auto event = NamedEvent::open(c.name, ResetMode::Manual, InitialState::NonSignalled);
        EXPECT_EQ(event.has_value(), c.error == 0) << c.name;
        EXPECT_EQ(event ? 0 : errno, c.error) << c.name;
        if (event) {
            // Opening the accepted name again must find the same event, proving the separators did
            // not turn it into another name.
            auto again = NamedEvent::open(c.name, ResetMode::Manual, InitialState::NonSignalled);
            ASSERT_TRUE(again) << c.name;
            EXPECT_TRUE(again->alreadyExisted()) << c.name;
        }
    }
}

TEST(NamedEvent, WaitTimesOutNotBeforeItsTimeout)
{
    NamedEvent event = openEvent(uniqueName("timeout"));
    const auto start = Clock::now();
    EXPECT_EQ(event.wait(100), WaitResult::Timeout);
    // Only the lower bound is checked; a late return is not a failure.
    EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(NamedEvent, SetInOneProcessWakesWaiterInAnother)
{
    const std::string name = uniqueName("wake");
    const std::string ready = uniqueName("ready");
    NamedEvent event = openEvent(name);
    NamedEvent peerReady = openEvent(ready);

    // The peer sets, this process waits.
    Process setter = startPeer({ "sleep", "100", "set", name });
    EXPECT_EQ(event.wait(kGenerousMs), WaitResult::Signalled);
    EXPECT_EQ(finish(setter), 0);

    // This process sets, the peer waits.
    event.reset();
    // The peer sets ready before it waits, so this process knows the peer has started before it
    // sets the event.
    Process waiter = startPeer({ "set", ready, "wait", name, std::to_string(kGenerousMs) });
    ASSERT_EQ(peerReady.wait(kGenerousMs), WaitResult::Signalled);
    std::this_thread::sleep_for(100ms); // most likely asleep in its wait by now
    // A peer that ended early would make the later set prove nothing.
    EXPECT_TRUE(waiter.isRunning());
    event.set();
    EXPECT_EQ(finish(waiter), 0);
}

TEST(NamedEvent, PulseReleasesWaiterInAnotherProcessAndLeavesItReset)
{
    const std::string name = uniqueName("pulse");
    const std::string ready = uniqueName("ready");
    NamedEvent event = openEvent(name);
    NamedEvent peerReady = openEvent(ready);
    Process waiter = startPeer({ "set", ready, "wait", name, std::to_string(kGenerousMs) });
    ASSERT_EQ(peerReady.wait(kGenerousMs), WaitResult::Signalled);

    // A pulse reaches only a peer already waiting, so keep pulsing until it is.
    const auto limit = Clock::now() + 10s;
    // Each round gives the waiter 20 ms to end and then pulses again, for at most 10 seconds.
    while (!waiter.waitFor(20) && Clock::now() < limit) {
        event.pulse();
        EXPECT_EQ(event.wait(0), WaitResult::Timeout) << "a pulse leaves the event reset";
    }
    EXPECT_EQ(finish(waiter), 0);
}

TEST(NamedEvent, AutoResetReleasesOneProcessPerSet)
{
    const std::string name = uniqueName("auto");
    NamedEvent event = openEvent(name, ResetMode::Auto);
    std::vector<NamedEvent> ready;
    std::vector<Process> waiters;
    for (int i = 0; i < 2; ++i) {
        const std::string readyName = uniqueName("ready");
        ready.push_back(openEvent(readyName));
        // Both peers wait up to 60000 ms, far longer than the test needs, so neither ends by
        // timing out.
        waiters.push_back(startPeer({ "set", readyName, "wait", name, "60000" }));
    }
    for (auto& peerReady : ready)
        ASSERT_EQ(peerReady.wait(kGenerousMs), WaitResult::Signalled);

    event.set();
    // One of them ends...
    const auto limit = Clock::now() + 20s;
    std::optional<std::size_t> ended;
    while (!ended && Clock::now() < limit) {
        // Polls each waiter for 10 ms in turn until one has ended or 20 seconds pass.
        for (std::size_t i = 0; i < waiters.size() && !ended; ++i)
            if (waiters[i].waitFor(10))
                ended = i;
    }
    ASSERT_TRUE(ended) << "no waiter was released";
    EXPECT_EQ(waiters[*ended].exitCode(), 0);
    // ...and the other does not, until the next set.
    Process& other = waiters[1 - *ended];
    EXPECT_FALSE(other.waitFor(500));
    event.set();
    EXPECT_EQ(finish(other), 0);
    // The second set was consumed by releasing the other waiter, so the event is reset again.
    EXPECT_EQ(event.wait(0), WaitResult::Timeout);
}

TEST(NamedEvent, KilledHolderDoesNotBlockTheOthers)
{
    struct Victim {
        std::string command;
        std::vector<std::string> operands;
        int rounds;
    };
    // Killed in the middle of operations (every few rounds while owning the
    // shared lock), or while asleep in a wait.
    const Victim kVictims[] = { { "spin", {}, 20 }, { "wait", { "60000" }, 3 } };
    for (const auto& victim : kVictims) {
        SCOPED_TRACE(victim.command);
        const std::string name = uniqueName("killed");
        const std::string ready = uniqueName("ready");
        NamedEvent event = openEvent(name);
        NamedEvent peerReady = openEvent(ready);
        for (int round = 0; round < victim.rounds; ++round) {
            std::vector<std::string> commands = { "set", ready, victim.command, name };
            commands.insert(commands.end(), victim.operands.begin(), victim.operands.end());
            // Each round starts non-signalled, so the final Signalled check can only come from the
            // survivor.
            event.reset();
            Process doomed = startPeer(commands);
            ASSERT_EQ(peerReady.wait(kGenerousMs), WaitResult::Signalled);
            // The ready event is manual and reused by the next round, so it must be cleared here.
            peerReady.reset();
            // The delay before the kill cycles through 10, 15, 20 up to 40 ms, then starts again
            // at 10, so kills land at different points.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + round % 7 * 5));
            doomed.kill();
            ASSERT_TRUE(doomed.waitFor(kGenerousMs));

            // Another process and this one still get through every operation.
            Process survivor = startPeer(
                { "set", name, "wait", name, "0", "reset", name, "pulse", name, "sleep", "20", "set", name });
            EXPECT_EQ(finish(survivor), 0) << "round " << round;
            EXPECT_EQ(event.wait(kGenerousMs), WaitResult::Signalled) << "round " << round;
        }
    }
}

TEST(NamedEvent, StartsFreshOnceTheLastHolderIsGone)
{
    enum class End { Exits, IsKilled };
    for (const End end : { End::Exits, End::IsKilled }) {
        SCOPED_TRACE(end == End::Exits ? "holder exits" : "holder is killed");
        const std::string name = uniqueName("stale");
        const std::string ready = uniqueName("ready");
        const std::string quit = uniqueName("quit");
        NamedEvent peerReady = openEvent(ready);
        NamedEvent peerQuit = openEvent(quit);
        // A stop event left signalled by the holder of an earlier run.
        Process holder = startPeer({ "set", name, "set", ready, "wait", quit, "60000" });
        ASSERT_EQ(peerReady.wait(kGenerousMs), WaitResult::Signalled);
        {
            // Closed at the end of the scope, so that only the holder keeps the event open when it
            // ends.
            NamedEvent whileHeld = openEvent(name);
            EXPECT_TRUE(whileHeld.alreadyExisted());
            EXPECT_EQ(whileHeld.wait(0), WaitResult::Signalled);
        }
        if (end == End::Exits) {
            peerQuit.set();
            EXPECT_EQ(finish(holder), 0);
        } else {
            holder.kill();
            ASSERT_TRUE(holder.waitFor(kGenerousMs));
        }

        NamedEvent fresh = openEvent(name, ResetMode::Manual, InitialState::NonSignalled);
        EXPECT_FALSE(fresh.alreadyExisted());
        EXPECT_EQ(fresh.wait(0), WaitResult::Timeout);
    }

    // The same within one process: closing the last handle ends the event.
    const std::string name = uniqueName("closed");
    // The returned event is a temporary destroyed at the end of this statement, so the only handle
    // closes at once.
    openEvent(name, ResetMode::Manual, InitialState::Signalled);
    NamedEvent reopened = openEvent(name);
    EXPECT_FALSE(reopened.alreadyExisted());
    EXPECT_EQ(reopened.wait(0), WaitResult::Timeout);
}

} // namespace
} // namespace platform
