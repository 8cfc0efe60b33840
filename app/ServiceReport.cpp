/*
 * Feeds the service manager from one thread. The constructor's listener only stores the latest
 * status in changed_ and wakes that thread. The thread takes the pending notes under lock_ and
 * sends them outside it: STOPPING first, then READY and STATUS, then a watchdog ping while the
 * capture thread's silence stays under the limit. The destructor unsubscribes, sets end_ and
 * joins, and the last round still sends what is pending.
 */
#include "app/ServiceReport.h"

#include "platform/Log.h"
#include "platform/ThreadName.h"
#include "platform/TickCount.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace app {

std::uint32_t captureSilenceMs(std::uint32_t now, std::uint32_t runStart, std::uint32_t heartbeat)
{
    // Tick counts wrap: differences as signed numbers say which came first.
    if (heartbeat != 0 && static_cast<std::int32_t>(heartbeat - runStart) >= 0)
        return now - heartbeat;
    return now - runStart;
}

ServiceReport::ServiceReport(
    platform::ServiceNotifier notifier, StatusBoard& board, std::function<std::optional<std::uint32_t>()> silenceMs)
    : notifier_(notifier)
    , board_(board)
    , silenceMs_(std::move(silenceMs))
{
    // Runs on the updating thread and only overwrites changed_, so several quick changes fold into
    // the newest one.
    subscription_ = board_.subscribe([this](const ProgramStatus& status) {
        std::lock_guard lock(lock_);
        changed_ = status;
        wake_.notify_one();
    });
    // Set after subscribing, so no change can fall in between; the thread is not started yet, so
    // its first round sends the current line.
    changed_ = board_.snapshot();
    thread_ = std::thread([this] {
        platform::nameThisThread("service-report");
        run();
    });
}

ServiceReport::~ServiceReport()
{
    // Unsubscribing first ensures that no listener touches changed_ or this object once teardown
    // goes on.
    board_.unsubscribe(subscription_);
    {
        std::lock_guard lock(lock_);
        end_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ServiceReport::stopping()
{
    std::lock_guard lock(lock_);
    stoppingDue_ = true;
    wake_.notify_one();
}

bool ServiceReport::captureAlive()
{
    const auto silence = silenceMs_();
    // No silence value means no capture run is expected, which counts as alive so pings continue.
    const bool alive = !silence || *silence < kSilenceLimitMs;
    // starving_ is true while pings are withheld, so alive equals starving_ only when the state
    // flips: the first silence over 10000 ms logs once, and further silent rounds log nothing.
    if (alive == starving_) { // say so once per change
        if (alive)
            platform::log(platform::LogLevel::Info, "app", "the capture thread is alive again; watchdog pings resume");
        else
            platform::logf(platform::LogLevel::Warning, "app",
                "the capture thread has been silent for %u s; watchdog pings stop", *silence / 1000);
        starving_ = !alive;
    }
    return alive;
}

void ServiceReport::run()
{
    using Clock = std::chrono::steady_clock;
    // Twice per watchdog time-out, as the manager asks (but never a spin).
    const auto pingPeriod = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(notifier_.watchdogTimeout() / 2), std::chrono::milliseconds(10));
    const bool watchdog = notifier_.watchdogTimeout() > std::chrono::microseconds::zero();
    auto nextPing = Clock::now();

    std::unique_lock lock(lock_);
    for (;;) {
        // With a watchdog the wait also ends at nextPing when nothing else is due.
        const auto due = [&] { return end_ || changed_ || (stoppingDue_ && !stoppingSent_); };
        if (watchdog)
            wake_.wait_until(lock, nextPing, due);
        else
            wake_.wait(lock, due);

        // Taking the note clears it, so the same status is not sent twice; a change arriving while
        // sending sets it again for the next round.
        const std::optional<ProgramStatus> changed = std::exchange(changed_, std::nullopt);
        const bool sendStopping = stoppingDue_ && !stoppingSent_;
        const bool ending = end_;
        lock.unlock();

        // Before a change made by the shutdown itself.
        if (sendStopping) {
            notifier_.stopping();
            stoppingSent_ = true;
        }
        if (changed) {
            const std::string line = statusLine(*changed);
            std::string message;
            // READY=1 goes out once, at the first monitoring status, and never after STOPPING=1.
            if (changed->monitoring && !readySent_ && !stoppingSent_) {
                message = "READY=1\n";
                readySent_ = true;
            }
            if (line != sentLine_) {
                message += "STATUS=" + line;
                sentLine_ = line;
            }
            // READY and STATUS travel together in one notification, separated by the newline.
            if (!message.empty())
                notifier_.notify(message);
        }
        if (watchdog && Clock::now() >= nextPing) {
            if (captureAlive())
                notifier_.watchdogPing();
            // The next ping is timed from now, so missed periods are not caught up with a burst.
            nextPing = Clock::now() + pingPeriod;
        }
        // Checked only after sending, so notes pending at destruction still go out before the
        // thread returns.
        if (ending)
            return;
        lock.lock();
    }
}

} // namespace app
