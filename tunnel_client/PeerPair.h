#pragma once
// A paired relay data connection and internal server connection, and the
// pump thread that copies bytes between them in both directions.

#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace tunnel {

class TunnelLog;

struct PeerPair {
    platform::UniqueFd dataSocket; // to the relay's data port
    platform::UniqueFd internalSocket; // to the internal server
};

// How long a pair may stay without traffic in either direction.
inline constexpr int kPumpIdleTimeoutMs = 20000;

// Starts a detached pump thread that owns `pair`, a buffer of `bufferBytes`
// and a share of `log`; it closes both sockets when one side closes, fails,
// or nothing moves for 20 seconds. False (and the pair closed) when the
// thread cannot be created.
bool startPump(PeerPair pair, int bufferBytes, std::shared_ptr<TunnelLog> log);

// The pump loop itself, on the calling thread; returns when the pair ends
// and has closed both sockets. Used by startPump's thread.
void pumpPair(PeerPair pair, int bufferBytes, TunnelLog& log);

} // namespace tunnel
