#pragma once
// The tunnel client's TCP helpers. Every wait here has a deadline and can be
// cut short by a cancel descriptor (the stop event's, or the client's end):
// nothing blocks the control loop or a pair's thread for longer than its
// limit. Every send passes MSG_NOSIGNAL, so a peer that has gone away is a
// failed send, not the end of the process.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"
#include "tunnel_client/ControlMessage.h"

namespace tunnel {

class TunnelLog;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// No cancel descriptor: the wait ends only at its deadline.
inline constexpr int kNoCancel = -1;

// The limit of one connect, name look-up included.
inline constexpr std::chrono::milliseconds kConnectTimeout { 10000 };

enum class WaitOutcome { Ready, TimedOut, Cancelled, Failed };

// Waits until `fd` reports one of `events` (or an error or hang-up, which
// the next call on it will report), `cancelFd` becomes readable, or
// `deadline` passes. `cancelFd` wins when both are ready.
WaitOutcome waitFor(int fd, short events, Deadline deadline, int cancelFd);

// The milliseconds from now until `deadline` for poll: 0 when it has passed,
// rounded up so a wait never ends just before it.
int millisecondsUntil(Deadline deadline);

// Resolves `host` to its first IPv4 address. Numeric addresses are read at
// once; a name is looked up on a helper thread, which is abandoned (and ends
// by itself) when `deadline` passes or `cancelFd` becomes readable first.
std::optional<in_addr> resolveHost(const std::string& host, Deadline deadline, int cancelFd);

enum class ConnectFailure { Resolve, Connect, Cancelled };

// Resolves `host` (IPv4, first address) and connects, all within
// `deadline`; sets keep-alive and the kernel send and receive buffers to
// `bufferBytes`. The socket is non-blocking. A name that does not resolve is
// logged ("Cannot resolve host name", level 4). On failure an empty fd, and
// why in `failure` when given.
platform::UniqueFd connectTo(const std::string& host, std::uint16_t port, int bufferBytes, TunnelLog& log,
    Deadline deadline, int cancelFd, ConnectFailure* failure = nullptr);

// Sends one message whole (platform::sendAll). False when it cannot be
// serialised, the connection fails, `deadline` passes or `cancelFd` becomes
// readable first; the deadline holds on a non-blocking socket (as connectTo
// makes them).
bool sendMessage(int fd, const ControlMessage& message, Deadline deadline = Deadline::max(), int cancelFd = kNoCancel);

// Reads one message from `fd`: the header, then exactly the announced
// payload (0 to 255 bytes), and nothing after it. nullopt when the peer
// closes or fails first, or when the whole message has not arrived within
// `timeoutMs` (one limit for the message, however it is cut into pieces).
// The payload is kept as text up to its first NUL.
std::optional<ControlMessage> receiveMessage(int fd, int timeoutMs);

} // namespace tunnel
