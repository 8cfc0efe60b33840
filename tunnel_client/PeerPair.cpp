#include "tunnel_client/PeerPair.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "tunnel_client/TunnelLog.h"
#include "tunnel_client/TunnelSocket.h"

namespace tunnel {
namespace {

enum class Relayed { Continue, End };

// Receives up to the buffer's size from `from` and sends all of it to `to`.
Relayed relayOneDirection(int from, int to, std::vector<char>& buffer, TunnelLog& log)
{
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n == 0) {
        log.log(4, "Connection closed by peer");
        return Relayed::End;
    }
    if (n < 0) {
        const int error = errno;
        log.log(4, "Error receiving from socket", std::nullopt, std::nullopt, error);
        return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? Relayed::Continue : Relayed::End;
    }
    return sendAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))) ? Relayed::Continue : Relayed::End;
}

bool isReadable(const pollfd& entry)
{
    return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace

void pumpPair(PeerPair pair, int bufferBytes, TunnelLog& log)
{
    log.log(3, "Data pump thread started ...");
    log.log(3, "Pumping data on LL data/internal server connection");
    std::vector<char> buffer(static_cast<std::size_t>(bufferBytes), 0);
    for (;;) {
        pollfd entries[2] = { { pair.dataSocket.get(), POLLIN, 0 }, { pair.internalSocket.get(), POLLIN, 0 } };
        const int ready = ::poll(entries, 2, kPumpIdleTimeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log.log(1, "Error on data pump select, terminating data/peer connection pair", std::nullopt, std::nullopt,
                errno);
            break;
        }
        if (ready == 0) {
            log.log(2, "Timed out waiting on data to be pumped, terminating data/peer connection pair");
            break;
        }
        if (isReadable(entries[0])
            && relayOneDirection(pair.dataSocket.get(), pair.internalSocket.get(), buffer, log) == Relayed::End)
            break;
        if (isReadable(entries[1])
            && relayOneDirection(pair.internalSocket.get(), pair.dataSocket.get(), buffer, log) == Relayed::End)
            break;
    }
    buffer = {};
    log.log(3, "Done pumping data on LL data/internal server connection");
    pair.dataSocket.reset();
    pair.internalSocket.reset();
    log.log(3, "Data pump thread exited ...");
}

bool startPump(PeerPair pair, int bufferBytes, std::shared_ptr<TunnelLog> log)
{
    // When the thread cannot be created the lambda is dropped, and with it
    // the pair: both sockets close.
    auto owned = std::make_unique<PeerPair>(std::move(pair));
    try {
        std::thread([owned = std::move(owned), bufferBytes, log]() mutable noexcept {
            try {
                pumpPair(std::move(*owned), bufferBytes, *log);
            } catch (const std::exception&) {
                // Only allocation can throw here; the pair's sockets close
                // with `owned`.
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace tunnel
