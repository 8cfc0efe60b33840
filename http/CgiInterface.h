#pragma once
// The entry point every CGI module exports, called by the HTTP server on the
// connection's thread once a script request has passed authentication. The
// module writes the whole HTTP response on the socket itself.
//
// Both sides are built with the same compiler and standard library: the
// parameter map and the two texts cross the boundary by value and belong to
// the module from then on. The frame store, the frame lock and the script
// stop event stay the main program's.

#include "capture/FrameStore.h"

#include <map>
#include <string>

namespace platform {
class Event;
class Mutex;
} // namespace platform

// socket: the connection (not to be closed by the module); frameLock: guards
// every field of frameStore; scriptStopEvent: manual-reset, ends the
// module's waits when signalled; uploadLink: where clips go; serial: the
// camera's serial.
using RunCgiFunction = void(int socket, platform::Mutex* frameLock, std::map<std::string, std::string> parameters,
    FrameStore* frameStore, platform::Event* scriptStopEvent, std::string uploadLink, std::string serial);

inline constexpr const char* kRunCgiSymbol = "runCGI";
