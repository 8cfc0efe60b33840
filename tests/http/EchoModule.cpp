// A CGI module for the server tests: answers with what it was given.

#include "http/CgiInterface.h"

#include <string>

#include <sys/socket.h>

extern "C" [[gnu::visibility("default")]] void runCGI(int socket, platform::Mutex* frameLock,
                                                      std::map<std::string, std::string> parameters,
                                                      FrameStore* frameStore, platform::Event* scriptStopEvent,
                                                      std::string uploadLink, std::string serial)
{
    std::string answer = "ECHO\n";
    for (const auto& [name, value] : parameters)
        answer += name + "=" + value + "\n";
    answer += "upload=" + uploadLink + "\nserial=" + serial + "\n";
    answer += std::string("handles=") + (frameLock && frameStore && scriptStopEvent ? "yes" : "no") + "\n";
    ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
}

static_assert(std::is_same_v<decltype(runCGI), RunCgiFunction>);
