#pragma once
// The client's side of the state channel (StateChannel.h): one line on the
// pipe whenever the control connection comes up or goes down. The pipe never
// holds the client up: writes do not block, and a pipe nobody reads any more
// is given up.
//
// Owned by the tunnel client; used by the control loop's thread only.

#include <optional>

#include "platform/UniqueFd.h"

namespace tunnel {

enum class ControlConnection { Down, Up };

class StateReporter {
public:
    // Reports nothing.
    StateReporter() = default;
    // Reports on `fd` (a pipe's write end, owned), which is made
    // non-blocking and close-on-exec.
    explicit StateReporter(platform::UniqueFd fd);

    // The descriptor the environment variable names; one that reports
    // nothing when the variable is not set (a client started by hand) or
    // names no open descriptor above standard error.
    static StateReporter fromEnvironment();

    bool active() const { return fd_.valid(); }

    // Writes the state's line unless it was the last one written.
    void report(ControlConnection state);

private:
    platform::UniqueFd fd_;
    std::optional<ControlConnection> written_; // empty: nothing written yet, or a write failed
};

} // namespace tunnel
