/*
 * Reports service state through sd_notify, only when NOTIFY_SOCKET is set and non-empty; the
 * watchdog interval is read once and is zero when off.
 */
#include "platform/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace platform {

std::optional<ServiceNotifier> ServiceNotifier::fromEnvironment()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return std::nullopt;
    // The variables stay set: sd_notify reads NOTIFY_SOCKET on every call.
    std::uint64_t usec = 0;
    // An error or a disabled watchdog both leave zero.
    if (::sd_watchdog_enabled(0, &usec) <= 0)
        usec = 0;
    return ServiceNotifier(std::chrono::microseconds(usec));
}

void ServiceNotifier::ready() const
{
    notify("READY=1");
}

void ServiceNotifier::stopping() const
{
    notify("STOPPING=1");
}

void ServiceNotifier::status(std::string_view text) const
{
    // Only the first line is sent, as a newline would end the assignment.
    notify("STATUS=" + std::string(text.substr(0, text.find('\n'))));
}

void ServiceNotifier::watchdogPing() const
{
    notify("WATCHDOG=1");
}

bool ServiceNotifier::notify(std::string_view state) const
{
    // True only when a message went out.
    return ::sd_notify(0, std::string(state).c_str()) > 0;
}

} // namespace platform
