#pragma once
// How a connection thread reads a request off its socket: the header up to
// the blank line, then the body. Kept apart from the server so the reading
// can be driven from any socket.

#include <cstddef>
#include <string>

namespace http {

class OrviSocket;

// Reads the header up to the blank line; false when the connection ends, stalls
// or the header grows past maxBytes first.
bool readHeader(OrviSocket& socket, std::size_t maxBytes, std::string& header);

// Reads until at least `length` body bytes have arrived; each read takes
// what has arrived. False when the peer closes or stalls first.
bool readBody(OrviSocket& socket, std::size_t length, int idleTimeoutMs, std::string& body);

} // namespace http
