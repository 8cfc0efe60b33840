#include "http/RequestReader.h"

#include "http/OrviSocket.h"

#include <algorithm>

#include <poll.h>

namespace http {

bool readHeader(OrviSocket& socket, std::size_t maxBytes, std::string& header)
{
    for (;;) {
        // A line is read only as far as the limit leaves room for (plus a
        // blank line's two bytes), so one endless line is refused early.
        std::string line;
        if (!socket.receiveLine(line, maxBytes - std::min(header.size(), maxBytes) + 2))
            return false;
        if (line == "\r\n" || line == "\n")
            return true;
        header += line;
        if (header.size() > maxBytes)
            return false;
    }
}

bool readBody(OrviSocket& socket, std::size_t length, int idleTimeoutMs, std::string& body)
{
    while (body.size() < length) {
        pollfd p { socket.handle(), POLLIN, 0 };
        if (::poll(&p, 1, idleTimeoutMs) <= 0)
            return false;
        const std::size_t before = body.size();
        if (!socket.receiveBytes(body) || body.size() == before)
            return false; // readable with nothing to read: the peer closed
    }
    return true;
}

} // namespace http
