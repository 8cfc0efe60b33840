#pragma once
// Looks at one HTTP request's header before the SOAP runtime reads it (the
// bytes stay queued), so every request has a size cap and a deadline
// however the client sends it. Connection threads only.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace onvif {

enum class ReadOutcome { Complete, TooLarge, LengthRequired, Closed, TimedOut };

struct RequestSize {
    ReadOutcome outcome = ReadOutcome::Closed;
    std::size_t totalBytes = 0; // header and body, when Complete
};

inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

// Waits for the header on `fd` without taking it, by `deadline`; the
// request may be at most `maxBytes` in all. A request without
// Content-Length has no body; a chunked one is refused (LengthRequired).
RequestSize peekRequestSize(int fd, std::chrono::steady_clock::time_point deadline, std::size_t maxBytes);

// The body length the header announces: -1 when absent, -2 when malformed
// or chunked.
long long announcedLength(std::string_view header);

// The plain HTTP answer to a request refused before SOAP ("" for
// Complete).
std::string refusalResponse(ReadOutcome outcome);

} // namespace onvif
