#pragma once
// Tells the service manager that started this process (systemd, through
// the socket named by NOTIFY_SOCKET) how the service is doing: ready,
// stopping, a status text for `systemctl status`, and watchdog pings.
// Started any other way there is no manager to tell, and no notifier.
//
// Holds nothing: every call opens, sends on and closes its own socket
// (libsystemd's sd_notify), so any thread may call any member.

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

class ServiceNotifier {
public:
    // A notifier when NOTIFY_SOCKET is set, nothing otherwise. Reads the
    // watchdog settings once (WATCHDOG_USEC, and WATCHDOG_PID when set
    // must name this process).
    static std::optional<ServiceNotifier> fromEnvironment();

    // How often the manager wants a ping at the least; zero when it keeps no
    // watchdog for this process.
    std::chrono::microseconds watchdogTimeout() const noexcept { return watchdogTimeout_; }

    // "READY=1": start-up has finished.
    void ready() const;
    // "STOPPING=1": the shutdown has begun.
    void stopping() const;
    // "STATUS=<text>": one line shown by `systemctl status`; a line break
    // in `text` ends it.
    void status(std::string_view text) const;
    // "WATCHDOG=1": the service is alive.
    void watchdogPing() const;

    // Sends `state` ("KEY=value" lines) as it is; false when it could not
    // be sent.
    bool notify(std::string_view state) const;

private:
    explicit ServiceNotifier(std::chrono::microseconds watchdogTimeout)
        : watchdogTimeout_(watchdogTimeout)
    {
    }

    std::chrono::microseconds watchdogTimeout_;
};

} // namespace platform
