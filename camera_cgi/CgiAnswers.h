#pragma once
// What both camera modules send besides frames: their log name, the short
// text answers (400, 503, the status line) and the one way they send.

#include <chrono>
#include <string>
#include <string_view>

namespace camera_cgi {

inline constexpr std::string_view kLogName = "camera_cgi";

// How long one answer, or one part of a stream, may take to leave: a
// client that stops reading must not hold its connection thread for good.
inline constexpr std::chrono::milliseconds kSendLimit { 10000 };

// A whole HTTP/1.0 answer with a text/plain body, its exact Content-Length
// and "Connection: close".
std::string textAnswer(int status, std::string_view reason, std::string_view text);

// Sends `bytes` on `socket` within `limit`. False when the client is gone,
// or did not take them in time (errno tells which). Any thread.
bool sendWithin(int socket, std::string_view bytes, std::chrono::milliseconds limit);

} // namespace camera_cgi
