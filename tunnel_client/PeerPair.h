#pragma once
// A paired relay data connection and internal server connection, and the
// pump that copies bytes between them in both directions.
//
// Each direction has its own bounded buffer, a pipe: bytes move from one
// socket into the pipe and from the pipe into the other socket, without a
// copy through user space, and neither direction ever waits for the other.
// A byte read is always sent on, in order, unless the pair ends first.

#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace tunnel {

class TunnelLog;

struct PeerPair {
    platform::UniqueFd dataSocket; // to the relay's data port
    platform::UniqueFd internalSocket; // to the internal server
};

// How long a pair may stay without traffic in either direction, and how
// long bytes may wait for a peer that does not read them.
inline constexpr int kPumpIdleTimeoutMs = 20000;

// Starts a detached pump thread that owns `pair` and a share of `log`; see
// pumpPair. False (and the pair closed) when the thread cannot be created.
bool startPump(PeerPair pair, int bufferBytes, std::shared_ptr<TunnelLog> log);

// The pump loop itself, on the calling thread (which startPump's thread and
// the client's data-request threads use). Each direction buffers at most
// about `bufferBytes` and moves at most that much per step. Returns when the
// pair has ended and both sockets are closed: when one side closes (what
// the other side still has to receive is sent first), on an error, when
// nothing moved in either direction for 20 seconds, or when a peer has not
// taken any of the bytes waiting for it for 20 seconds.
void pumpPair(PeerPair pair, int bufferBytes, TunnelLog& log);

} // namespace tunnel
