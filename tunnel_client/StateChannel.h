#pragma once
// How a tunnel client tells the program that started it whether its control
// connection to the relay is up: the starter passes the write end of a pipe
// and names its descriptor number in the environment variable
// kStateFdVariable; the client writes kConnectedLine or kDisconnectedLine
// each time the state changes. The end of the pipe (the client gone) means
// not connected. Shared by the client and the supervisor; a client started
// without the variable writes nothing.

#include <string_view>

namespace tunnel {

inline constexpr const char* kStateFdVariable = "SENTREL_TUNNEL_STATE_FD";
inline constexpr std::string_view kConnectedLine = "connected\n";
inline constexpr std::string_view kDisconnectedLine = "disconnected\n";

} // namespace tunnel
