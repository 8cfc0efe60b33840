// The in-process event, the recursive mutex and the wait on several of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/WaitAny.h"
#include "tests/platform/EventModeCases.h"
#include "tests/support/WaitUntil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sentrel::testing::waitUntil;

// Whether a thread other than the caller can take `mutex` right now.
bool lockableElsewhere(Mutex& mutex)
{
    // The probe runs on a new thread because the mutex is recursive: try_lock from the owning
    // thread would succeed and tell nothing about other threads. get() blocks until the probe has
    // run, so the answer reflects the state at the moment of the call.
    return std::async(std::launch::async, [&mutex] {
        // On success the lock is released at once, so the probe leaves the mutex as it found it.
        if (!mutex.try_lock())
            return false;
        mutex.unlock();
        return true;
    }).get();
}

// Returns false instead of blocking when a waiter never wakes, so a lost wake-up fails the test
// within 20 seconds rather than hanging the run.
template <class Result> bool finishes(std::future<Result>& future)
{
    return future.wait_for(20s) == std::future_status::ready;
}

// Each case builds a new event, so no signal from an earlier case carries over; describe() names
// the failing case in the message.
TEST(Event, OperationsFollowResetMode)
{
    for (const auto& c : sentrel::testing::kEventModeCases) {
        Event event(c.mode, c.initial);
        EXPECT_EQ(sentrel::testing::runOperations(event, c.operations), c.waits) << sentrel::testing::describe(c);
    }
}

// The elapsed time spans the whole wait, so a wait that returns before 50 ms fails; a waiterCount
// of zero afterwards shows that a timed-out waiter leaves the queue.
TEST(Event, WaitTimesOutNotBeforeItsTimeout)
{
    Event event(ResetMode::Manual, InitialState::NonSignalled);
    const auto start = Clock::now();
    EXPECT_EQ(event.wait(50), WaitResult::Timeout);
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(event.waiterCount(), 0u);
}

TEST(Event, SetWakesThreadWaitingWithoutTimeLimit)
{
    Event event(ResetMode::Manual, InitialState::NonSignalled);
    auto waiter = std::async(std::launch::async, [&] { return event.wait(kInfinite); });
    // Waiting until the thread is queued makes set() wake a blocked waiter; without this, set()
    // could run before wait() and the test would only check an already signalled event.
    ASSERT_TRUE(waitUntil([&] { return event.waiterCount() == 1; }));
    event.set();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), WaitResult::Signalled);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet)
{
    constexpr std::size_t kWaiters = 3;
    Event event(ResetMode::Auto, InitialState::NonSignalled);
    std::atomic<std::size_t> released = 0;
    std::vector<std::future<void>> waiters;
    for (std::size_t i = 0; i < kWaiters; ++i)
        waiters.push_back(std::async(std::launch::async, [&] {
            event.wait(kInfinite);
            ++released;
        }));
    ASSERT_TRUE(waitUntil([&] { return event.waiterCount() == kWaiters; }));

    // With three waiters queued, set number n must leave 3 - n in the queue and n released; for
    // example, after the second set one waiter remains and two threads have passed their wait.
    for (std::size_t sets = 1; sets <= kWaiters; ++sets) {
        event.set();
        // The released waiter leaves the queue within set() itself.
        EXPECT_EQ(event.waiterCount(), kWaiters - sets);
        EXPECT_TRUE(waitUntil([&] { return released == sets; })) << "after set " << sets;
    }
    for (auto& waiter : waiters)
        ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(released, kWaiters);
    // Three sets were each consumed by one of the three waiters, so nothing remains on the
    // auto-reset event for a zero wait to take.
    EXPECT_EQ(event.wait(0), WaitResult::Timeout) << "every signal was consumed";
}

TEST(Event, PulseReleasesCurrentWaitersAndLeavesItReset)
{
    constexpr std::size_t kWaiters = 3;
    struct Case {
        ResetMode mode;
        std::size_t releasedByOnePulse;
    };
    // A single pulse with three queued waiters should free all three on a manual-reset event but
    // only one on an auto-reset event.
    constexpr Case kCases[] = { { ResetMode::Manual, kWaiters }, { ResetMode::Auto, 1 } };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode == ResetMode::Manual ? "manual" : "auto");
        Event event(c.mode, InitialState::NonSignalled);
        std::atomic<std::size_t> released = 0;
        std::vector<std::future<void>> waiters;
        for (std::size_t i = 0; i < kWaiters; ++i)
            waiters.push_back(std::async(std::launch::async, [&] {
                event.wait(kInfinite);
                ++released;
            }));
        ASSERT_TRUE(waitUntil([&] { return event.waiterCount() == kWaiters; }));

        event.pulse();
        EXPECT_EQ(event.waiterCount(), kWaiters - c.releasedByOnePulse);
        EXPECT_EQ(event.wait(0), WaitResult::Timeout) << "a pulse leaves the event reset";
        EXPECT_TRUE(waitUntil([&] { return released == c.releasedByOnePulse; }));

        // The auto-reset case still has two waiters queued; one pulse per remaining waiter frees
        // them. Without this, the async futures, whose destructors wait for their threads, would
        // block at the end of the iteration.
        while (event.waiterCount() > 0)
            event.pulse();
        for (auto& waiter : waiters)
            ASSERT_TRUE(finishes(waiter));
        EXPECT_EQ(released, kWaiters);
    }
}

TEST(Mutex, IsRecursiveForItsOwner)
{
    Mutex mutex;
    {
        // Trace: the guard and the unique_lock hold the mutex twice and try_lock takes it a third
        // time; one unlock leaves two holds and inner.unlock leaves one, so another thread is
        // refused until the guard leaves the scope.
        std::lock_guard outer(mutex);
        std::unique_lock inner(mutex);
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
        EXPECT_FALSE(lockableElsewhere(mutex));
        inner.unlock();
        EXPECT_FALSE(lockableElsewhere(mutex)) << "still locked once";
    }
    EXPECT_TRUE(lockableElsewhere(mutex));
}

TEST(Mutex, ExcludesOtherThreads)
{
    // Four threads of 20000 rounds must give 80000; any overlap inside the lock makes two threads
    // write the same seen + 1 and leaves the count lower.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    Mutex mutex;
    int counter = 0; // guarded by mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                // Read and write apart, so a second thread inside would lose counts.
                const int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(MutexDeathTest, UnlockByNonOwnerIsCaught)
{
#ifdef NDEBUG
    GTEST_SKIP() << "caller errors are asserted in debug builds only";
#else
    // The threadsafe style re-runs the test binary for the death statement, which matters here
    // because the statement starts a thread; "does not own" is matched against the output of the
    // dying process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex mutex;
    std::lock_guard lock(mutex);
    EXPECT_DEATH(std::thread([&] { mutex.unlock(); }).join(), "does not own");
#endif
}

// The frame lock held by one thread while another waits on (frame lock, stop event).
class WaitAnyTest : public ::testing::Test {
protected:
    Mutex frameLock;
    Event stopEvent { ResetMode::Manual, InitialState::NonSignalled };

    // The wait takes frameLock only when it returns index 0, and that thread must release it
    // itself; index 1 means stopEvent ended the wait and nullopt means the timeout did.
    std::future<std::optional<std::size_t>> waitInOtherThread(std::uint32_t timeoutMs = kInfinite)
    {
        return std::async(std::launch::async, [this, timeoutMs] {
            auto which = waitAny({ &frameLock, &stopEvent }, timeoutMs);
            if (which == 0)
                frameLock.unlock();
            return which;
        });
    }
};

// The test thread keeps the mutex for the whole test, so only the event can end the wait;
// afterwards the waiter must be gone from the mutex's queue as well as the event's.
TEST_F(WaitAnyTest, EndsByEventWhileMutexIsHeldElsewhere)
{
    std::lock_guard held(frameLock);
    auto waiter = waitInOtherThread();
    ASSERT_TRUE(waitUntil([&] { return stopEvent.waiterCount() == 1; }));
    EXPECT_EQ(frameLock.waiterCount(), 1u);

    stopEvent.set();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), std::optional<std::size_t>(1));
    EXPECT_EQ(frameLock.waiterCount(), 0u) << "the wait left the mutex's queue too";
    EXPECT_FALSE(lockableElsewhere(frameLock)) << "the mutex stays with its holder";
}

TEST_F(WaitAnyTest, EndsByMutexWhenUnlocked)
{
    frameLock.lock();
    std::promise<void> checked;
    // The waiter keeps the mutex until `checked` is set, so the test thread can confirm that
    // ownership has moved to the waiter before it is given back.
    auto waiter = std::async(std::launch::async, [&] {
        auto which = waitAny({ &frameLock, &stopEvent }, kInfinite);
        if (which == 0) {
            checked.get_future().wait();
            frameLock.unlock();
        }
        return which;
    });
    ASSERT_TRUE(waitUntil([&] { return frameLock.waiterCount() == 1; }));

    frameLock.unlock();
    // The queue emptying after unlock shows the mutex was handed straight to the queued waiter,
    // which also left the event's queue.
    ASSERT_TRUE(waitUntil([&] { return frameLock.waiterCount() == 0; }));
    EXPECT_FALSE(lockableElsewhere(frameLock)) << "the waiter owns the mutex now";
    EXPECT_EQ(stopEvent.waiterCount(), 0u);
    checked.set_value();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), std::optional<std::size_t>(0));
    EXPECT_TRUE(lockableElsewhere(frameLock));
}

TEST(WaitAny, LowestReadyIndexWinsAndOnlyItIsTaken)
{
    enum class Order { MutexFirst, EventFirst };
    struct Case {
        Order order;
        std::size_t winner;
        bool mutexTaken;
        bool eventStillSignalled;
    };
    // Both objects are ready from the start, so index 0 wins in both orders. Mutex first: the
    // mutex is taken and the auto-reset event keeps its signal. Event first: the signal is
    // consumed and the mutex stays free.
    constexpr Case kCases[] = {
        { Order::MutexFirst, 0, true, true },
        { Order::EventFirst, 0, false, false },
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.order == Order::MutexFirst ? "mutex first" : "event first");
        Mutex mutex;
        Event event(ResetMode::Auto, InitialState::Signalled);
        const auto which = c.order == Order::MutexFirst ? waitAny({ &mutex, &event }, kInfinite)
                                                        : waitAny({ &event, &mutex }, kInfinite);
        EXPECT_EQ(which, std::optional<std::size_t>(c.winner));
        EXPECT_EQ(!lockableElsewhere(mutex), c.mutexTaken);
        EXPECT_EQ(event.wait(0) == WaitResult::Signalled, c.eventStillSignalled);
        // Only the mutex-first case leaves the mutex owned by this thread, so only that case
        // releases it before the mutex is destroyed.
        if (c.mutexTaken)
            mutex.unlock();
    }
}

TEST_F(WaitAnyTest, TimesOutNotBeforeItsTimeoutAndTakesNothing)
{
    // The frame lock is held and the event never set, so the 50 ms wait must run out, take neither
    // object and leave both queues empty.
    std::lock_guard held(frameLock);
    const auto start = Clock::now();
    auto waiter = waitInOtherThread(50);
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), std::nullopt);
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(frameLock.waiterCount(), 0u);
    EXPECT_EQ(stopEvent.waiterCount(), 0u);
}

TEST_F(WaitAnyTest, PulseEndsTheWait)
{
    std::lock_guard held(frameLock);
    auto waiter = waitInOtherThread();
    ASSERT_TRUE(waitUntil([&] { return stopEvent.waiterCount() == 1; }));
    // The pulse frees the queued waiter with index 1 while leaving the manual-reset event reset,
    // so the later zero wait times out.
    stopEvent.pulse();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), std::optional<std::size_t>(1));
    EXPECT_EQ(stopEvent.wait(0), WaitResult::Timeout);
}

TEST_F(WaitAnyTest, AutoResetSignalIsConsumedByTheWait)
{
    Event autoEvent(ResetMode::Auto, InitialState::NonSignalled);
    std::lock_guard held(frameLock);
    // Here the test thread keeps frameLock, so index 0 cannot win and the lambda needs no unlock;
    // the set must be consumed by this wait.
    auto waiter = std::async(std::launch::async, [&] { return waitAny({ &frameLock, &autoEvent }, kInfinite); });
    ASSERT_TRUE(waitUntil([&] { return autoEvent.waiterCount() == 1; }));
    autoEvent.set();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), std::optional<std::size_t>(1));
    EXPECT_EQ(autoEvent.wait(0), WaitResult::Timeout);
}

TEST_F(WaitAnyTest, UnlockServesOneWaiterAndTheEventTheOther)
{
    frameLock.lock();
    std::promise<void> letGo;
    // A shared_future lets both waiter threads block on the same release, which a plain future
    // cannot do.
    std::shared_future<void> released = letGo.get_future().share();
    auto wait = [&] {
        auto which = waitAny({ &frameLock, &stopEvent }, kInfinite);
        if (which == 0) {
            released.wait();
            frameLock.unlock();
        }
        return which;
    };
    auto first = std::async(std::launch::async, wait);
    auto second = std::async(std::launch::async, wait);
    ASSERT_TRUE(waitUntil([&] { return frameLock.waiterCount() == 2; }));

    frameLock.unlock();
    // One unlock hands the mutex to exactly one waiter, which then blocks on `released` while
    // holding it; the other stays queued on both objects until stopEvent.set() ends its wait with
    // index 1. Sorting removes the dependence on which thread won the mutex.
    EXPECT_EQ(frameLock.waiterCount(), 1u) << "one unlock hands the mutex to one waiter";
    EXPECT_EQ(stopEvent.waiterCount(), 1u);
    stopEvent.set();
    letGo.set_value();
    ASSERT_TRUE(finishes(first));
    ASSERT_TRUE(finishes(second));
    std::vector<std::optional<std::size_t>> results { first.get(), second.get() };
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::optional<std::size_t>> { 0, 1 }));
}

TEST(WaitAny, OwnerWaitingOnItsMutexGetsItAgain)
{
    Mutex mutex;
    Event event(ResetMode::Manual, InitialState::NonSignalled);
    std::lock_guard held(mutex);
    // The calling thread already owns the mutex, so even a zero-timeout wait succeeds at index 1
    // by taking it once more; after one unlock the guard's hold remains.
    EXPECT_EQ(waitAny({ &event, &mutex }, 0), std::optional<std::size_t>(1));
    mutex.unlock();
    EXPECT_FALSE(lockableElsewhere(mutex)) << "still held by the guard";
}

} // namespace
} // namespace platform
