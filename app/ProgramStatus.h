#pragma once
// What a person wants to know about a running program, in one line: who is
// signed in, whether the camera gives pictures, whether both tunnels reach
// the relay and how the last clip upload went. The window, the tray
// tooltip, systemd's status and `--status` all show the same line.

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace app {

enum class CameraState {
    None, // no capture run yet, or the black frames of "no camera"
    Live,
    Gone, // was live, gives no pictures now; reopened until it answers
};

struct UploadReport {
    std::time_t when = 0;
    bool succeeded = false;
    std::string detail; // why it failed, e.g. "HTTP 500"; empty on success

    bool operator==(const UploadReport&) const = default;
};

struct ProgramStatus {
    std::string account; // empty: not signed in
    bool monitoring = false;
    CameraState camera = CameraState::None;
    std::string cameraName;
    int tunnelsConnected = 0; // of kTunnels
    std::optional<UploadReport> lastUpload;

    static constexpr int kTunnels = 2;

    bool operator==(const ProgramStatus&) const = default;
};

// "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 14:02:11 uploaded".
// Times are local; a day other than `now`'s is written with its date.
std::string statusLine(const ProgramStatus& status, std::time_t now = std::time(nullptr));

// The program's status, updated from any thread. Listeners run on the
// updating thread, outside the board's lock, after each change.
class StatusBoard {
public:
    using Listener = std::function<void(const ProgramStatus&)>;

    ProgramStatus snapshot() const;
    // Applies `change`; listeners hear of it only when something changed.
    void update(const std::function<void(ProgramStatus&)>& change);

    // Returns an id for unsubscribe. The listener is not called for the
    // current status.
    std::size_t subscribe(Listener listener);
    // Once it returns the listener is never called again, so it may go.
    // Not from inside a listener.
    void unsubscribe(std::size_t id);

private:
    mutable std::mutex lock_;
    ProgramStatus status_;
    std::map<std::size_t, Listener> listeners_;
    std::size_t nextId_ = 1;
    // Serialises notifications so listeners see changes in their order.
    std::mutex notifyLock_;
};

} // namespace app
