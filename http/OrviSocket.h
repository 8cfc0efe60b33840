#pragma once
// A small blocking TCP socket layer for the HTTP server: a shared socket
// handle with line and byte reads, line and byte writes, and a graceful
// close. Failures to create, bind or accept throw a plain text (const char*)
// that the server thread catches: "INVALID_SOCKET" and "Invalid Socket".

#include <limits>
#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace http {

class OrviSocket {
public:
    // A new TCP socket; throws "INVALID_SOCKET" when none can be created.
    OrviSocket();
    // Takes ownership of an accepted connection.
    explicit OrviSocket(platform::UniqueFd fd);
    // Copies share the handle; the last one closes it.
    OrviSocket(const OrviSocket&) = default;
    OrviSocket& operator=(const OrviSocket&) = default;
    virtual ~OrviSocket() = default;

    int handle() const noexcept { return fd_ ? fd_->get() : -1; }
    void close();

    // Appends bytes up to and including the next LF (a CR before it stays).
    // False when the peer closed, an error or the receive time-out happened
    // first, or when `out` reached maxBytes without a LF (the rest of the
    // line stays unread, so an endless line cannot exhaust memory); what
    // arrived so far stays in `out`.
    bool receiveLine(std::string& out, std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
    // Appends what has already arrived, in reads of at most 1024 bytes,
    // without waiting for more. True with nothing appended when nothing is
    // waiting; false when the query or a read fails or the peer closed.
    bool receiveBytes(std::string& out);
    // Sends `line` and a LF.
    void sendLine(std::string line);
    // Sends all of `bytes`; returns the bytes sent, -1 on an error.
    long sendBytes(const std::string& bytes);

    // Bounds every blocking receive, so a stalled peer cannot hold a thread.
    void setReceiveTimeout(int timeoutMs);

protected:
    std::shared_ptr<platform::UniqueFd> fd_;
};

// What a failed accept() means for the listening socket.
enum class AcceptFailure {
    NothingWaiting, // non-blocking mode, no connection queued
    Retry, // this one connection failed (reset, or a network fault
           // Linux reports on accept); the next may be fine
    RetryAfterPause, // out of descriptors or memory: try again a little later
    ListenerGone, // the listening socket itself is unusable (or shut down)
};

// Classifies the errno of a failed accept().
AcceptFailure classifyAcceptError(int error) noexcept;

// How long accept() waits before trying again when descriptors or memory
// ran out, so the loop does not spin while they stay short.
inline constexpr int kAcceptPauseMs = 100;

// A listening socket on all local addresses. Mode 0 blocks in accept, mode 1
// does not.
class SocketServer : public OrviSocket {
public:
    // Throws "INVALID_SOCKET" when the socket cannot be created or bound.
    SocketServer(int port, int backlog, int mode = 0);

    // The next connection, owned by the caller; null when none is waiting in
    // non-blocking mode. Failures of a single connection are skipped, and a
    // shortage of descriptors or memory is waited out (a line on standard
    // error, then a try every kAcceptPauseMs). Throws "Invalid Socket" only
    // when the listening socket is gone or shut down.
    std::unique_ptr<OrviSocket> accept();

    // The port actually bound (useful after binding port 0).
    int port() const;

    // Makes a blocked accept() return (with "Invalid Socket"), from another
    // thread; the server uses it to stop.
    void shutdown();
};

// Shuts down sending, then reads and discards until the peer closes, sends
// nothing for 5 seconds, or an error occurs. Does not close the handle.
void gracefulClose(int socketHandle);

} // namespace http
