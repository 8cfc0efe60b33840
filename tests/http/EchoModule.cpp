// A CGI module for the server tests: answers with what it was given. With
// mode=hold it first sends "HOLDING\n" and then keeps the connection until
// the client sends a byte or the connection ends (its stop event ignored);
// with mode=flood it sends until sending fails.

#include "http/CgiInterface.h"

#include <cerrno>
#include <string>

#include <sys/socket.h>

extern "C" [[gnu::visibility("default")]] void runCGI(int socket, platform::Mutex* frameLock,
    std::map<std::string, std::string> parameters, FrameStore* frameStore, platform::Event* scriptStopEvent,
    std::string uploadLink, std::string serial)
{
    const auto mode = parameters.find("mode");
    if (mode != parameters.end() && mode->second == "hold") {
        const std::string holding = "HOLDING\n";
        ::send(socket, holding.data(), holding.size(), MSG_NOSIGNAL);
        char byte;
        // The server's receive time-out ends single reads, not the hold.
        while (::recv(socket, &byte, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) { }
        const std::string held = "HELD\n";
        ::send(socket, held.data(), held.size(), MSG_NOSIGNAL);
        return;
    }
    if (mode != parameters.end() && mode->second == "flood") {
        const std::string chunk(64 * 1024, 'f');
        while (::send(socket, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) { }
        return;
    }
    std::string answer = "ECHO\n";
    for (const auto& [name, value] : parameters)
        answer += name + "=" + value + "\n";
    answer += "upload=" + uploadLink + "\nserial=" + serial + "\n";
    answer += std::string("handles=") + (frameLock && frameStore && scriptStopEvent ? "yes" : "no") + "\n";
    ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
}

static_assert(std::is_same_v<decltype(runCGI), RunCgiFunction>);
