/*
 * Builds the one-line status text and keeps the program's shared status behind a mutex. update
 * copies the status, applies the caller's change to the copy, and stores it only when it differs.
 * It then calls a copy of the listener list after lock_ is released. update and unsubscribe both
 * take notifyLock_ first, so notifications run one at a time in order, and an unsubscribed
 * listener is not called afterwards.
 */
#include "app/ProgramStatus.h"

#include <vector>

namespace app {
namespace {

std::string clock(std::time_t when, std::time_t now)
{
    std::tm at {};
    std::tm today {};
    ::localtime_r(&when, &at);
    ::localtime_r(&now, &today);
    // Day is compared by year and day of year in local time, so a clip from late the previous
    // evening gets the "%Y-%m-%d %H:%M" form even a few minutes later.
    const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    // 32 bytes fits the longer form "YYYY-MM-DD HH:MM" (16 characters plus terminator) for
    // four-digit years.
    char text[32];
    std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M", &at);
    return text;
}

} // namespace

std::string statusLine(const ProgramStatus& status, std::time_t now)
{
    std::string line = status.account.empty() ? "Not signed in" : "Signed in as " + status.account;
    // While not monitoring, the camera, tunnel and upload parts are left out of the line.
    if (!status.monitoring)
        return line + " | Not monitoring";

    switch (status.camera) {
    case CameraState::Live:
        line += " | Camera live";
        break;
    case CameraState::Gone:
        line += " | Camera gone";
        break;
    case CameraState::None:
        line += " | No camera";
        break;
    }
    line += " | Tunnels " + std::to_string(status.tunnelsConnected) + "/" + std::to_string(ProgramStatus::kTunnels)
        + " connected";
    if (!status.lastUpload)
        return line + " | No clip uploaded yet";
    const UploadReport& upload = *status.lastUpload;
    line += " | Last clip " + clock(upload.when, now);
    if (upload.succeeded)
        return line + " uploaded";
    // The detail is added only when present, e.g. " failed (HTTP 500)"; an empty detail gives just
    // " failed".
    return line + " failed" + (upload.detail.empty() ? "" : " (" + upload.detail + ")");
}

ProgramStatus StatusBoard::snapshot() const
{
    std::lock_guard lock(lock_);
    return status_;
}

void StatusBoard::update(const std::function<void(ProgramStatus&)>& change)
{
    std::lock_guard notifying(notifyLock_);
    ProgramStatus now;
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(lock_);
        ProgramStatus next = status_;
        change(next);
        // An unchanged status is neither stored nor announced, so listeners hear only real
        // changes.
        if (next == status_)
            return;
        status_ = next;
        now = std::move(next);
        // Listeners are copied under lock_ and called after it is released, so a listener may call
        // snapshot without blocking on the board.
        for (const auto& entry : listeners_)
            listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners)
        listener(now);
}

std::size_t StatusBoard::subscribe(Listener listener)
{
    std::lock_guard lock(lock_);
    // Ids start at 1 and only grow, so an id is never reused.
    const std::size_t id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void StatusBoard::unsubscribe(std::size_t id)
{
    // Taking notifyLock_ waits for any notification in progress, so after the erase the listener
    // is neither running nor called again.
    std::lock_guard notifying(notifyLock_);
    std::lock_guard lock(lock_);
    listeners_.erase(id);
}

} // namespace app
