#pragma once
// The tunnel client's TCP helpers. Every send passes MSG_NOSIGNAL, so a peer
// that has gone away is a failed send, not the end of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"
#include "tunnel_client/ControlMessage.h"

namespace tunnel {

class TunnelLog;

// Resolves `host` (IPv4, first address), connects, and sets keep-alive and
// the kernel send and receive buffers to `bufferBytes`. An empty fd on
// failure; a name that does not resolve is logged ("Cannot resolve host
// name", level 4).
platform::UniqueFd connectTo(const std::string& host, std::uint16_t port, int bufferBytes, TunnelLog& log);

// Sends every byte, in order, however the kernel splits the writes. False
// when the connection fails first.
bool sendAll(int fd, std::string_view bytes);

// Sends one message with sendAll. False when it cannot be serialised or sent.
bool sendMessage(int fd, const ControlMessage& message);

// Reads one message: the header, then exactly the announced payload (0 to
// 255 bytes). nullopt when the peer closes or fails first, or when the rest
// of a started message does not arrive within `stallTimeoutMs`. The payload
// is kept as text up to its first NUL.
std::optional<ControlMessage> receiveMessage(int fd, int stallTimeoutMs);

} // namespace tunnel
