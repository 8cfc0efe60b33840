#pragma once
// Keeps the service manager informed (a systemd unit of Type=notify): the
// status line as STATUS= whenever it changes, READY=1 once monitoring runs,
// STOPPING=1 when the shutdown begins, and watchdog pings while the program
// is alive, so a hung capture thread gets the service restarted.
//
// Only made when the manager listens (platform::ServiceNotifier). Owns one
// thread that does all the sending: the board's listeners (capture and
// supervisor threads) only leave a note for it.

#include "app/ProgramStatus.h"
#include "platform/ServiceNotifier.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace app {

// The capture thread's silence: milliseconds since its last sign of life at
// tick `now`, given the tick its run started and its heartbeat (the tick of
// its last round, 0 before any). A heartbeat older than the run's start
// belongs to an earlier run and counts for nothing.
std::uint32_t captureSilenceMs(std::uint32_t now, std::uint32_t runStart, std::uint32_t heartbeat);

class ServiceReport {
public:
    // How long the capture thread may stay silent before the watchdog is no
    // longer fed.
    static constexpr std::uint32_t kSilenceLimitMs = 10000;

    // `silenceMs` (any thread) says how long the capture thread has been
    // silent, or nothing while no capture run is meant to be going (before
    // monitoring, during the shutdown). Subscribes to `board`, which must
    // outlive this object, and sends the current line.
    ServiceReport(platform::ServiceNotifier notifier, StatusBoard& board,
        std::function<std::optional<std::uint32_t>()> silenceMs);
    // Sends what is still due (STOPPING=1 included), then ends the thread.
    ~ServiceReport();
    ServiceReport(const ServiceReport&) = delete;
    ServiceReport& operator=(const ServiceReport&) = delete;

    // The shutdown has begun. Any thread.
    void stopping();

private:
    void run();
    bool captureAlive();

    const platform::ServiceNotifier notifier_;
    StatusBoard& board_;
    const std::function<std::optional<std::uint32_t>()> silenceMs_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<ProgramStatus> changed_; // guarded by lock_: not sent yet
    bool stoppingDue_ = false; // guarded by lock_
    bool end_ = false; // guarded by lock_

    // The sending thread's own.
    std::string sentLine_;
    bool readySent_ = false;
    bool stoppingSent_ = false;
    bool starving_ = false; // pings withheld for a silent capture thread

    std::size_t subscription_ = 0;
    std::thread thread_;
};

} // namespace app
