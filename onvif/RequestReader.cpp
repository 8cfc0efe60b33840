/*
 * Inspects a request's HTTP header with MSG_PEEK, so the bytes stay queued on the socket for the
 * SOAP runtime to read later. peekRequestSize polls until the deadline and re-peeks the whole
 * queued prefix each time. Once the blank line that ends the header appears, it asks
 * announcedLength for the body size and checks header plus body against maxBytes. refusalResponse
 * turns a refusing outcome into a minimal HTTP answer that closes the connection.
 */
#include "onvif/RequestReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

namespace onvif {
namespace {

// Only the text side is lowercased, so `prefix` must already be lowercase, as the header names
// passed in here are.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(),
            [](char expected, char actual) { return std::tolower(static_cast<unsigned char>(actual)) == expected; });
}

// Strips spaces and tabs in front, and spaces, tabs and a CR behind, so a value on a CR LF line
// loses its CR.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

long long announcedLength(std::string_view header)
{
    long long length = -1;
    // Scanning starts after the first LF, so the request line is never taken for a header; each
    // pass takes the text between one LF and the next.
    std::size_t start = header.find('\n');
    while (start != std::string_view::npos && start + 1 < header.size()) {
        const std::size_t end = header.find('\n', start + 1);
        const std::string_view line
            = header.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        if (startsWithNoCase(line, "transfer-encoding:"))
            return -2;
        if (startsWithNoCase(line, "content-length:")) {
            const std::string_view value = trimmed(line.substr(15));
            // An empty or non-digit value, one over 12 digits, or a second Content-Length gives
            // -2; 12 digits stay far inside the range of long long for stoll.
            if (value.empty() || value.size() > 12 || length != -1
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return -2;
            length = std::stoll(std::string(value));
        }
        start = end;
    }
    return length;
}

RequestSize peekRequestSize(int fd, std::chrono::steady_clock::time_point deadline, std::size_t maxBytes)
{
    RequestSize result;
    // One byte beyond kMaxHeaderBytes, so a prefix longer than the cap can be told apart from one
    // exactly at it.
    std::string peeked(kMaxHeaderBytes + 1, '\0');
    std::size_t seen = 0;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p { fd, POLLIN | POLLRDHUP, 0 };
        // The poll time-out is whatever is left of the deadline; once that is zero or less, ready
        // is 0 and the outcome is TimedOut.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.outcome = ready == 0 ? ReadOutcome::TimedOut : ReadOutcome::Closed;
            return result;
        }
        // Each peek rereads the queued prefix from its start, and MSG_DONTWAIT keeps it from
        // blocking if poll's readiness has gone.
        const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0 || static_cast<std::size_t>(got) == seen) {
            // Closed, or closed after a partial header (poll keeps saying
            // readable), or nothing new yet: look again a little later.
            if (got <= 0 || (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                result.outcome = ReadOutcome::Closed;
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // seen keeps the peeked size, so the same count on the next pass is taken as no progress.
        seen = static_cast<std::size_t>(got);
        const std::string_view text(peeked.data(), seen);
        std::size_t headerEnd = text.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) {
            if (seen > kMaxHeaderBytes) {
                result.outcome = ReadOutcome::TooLarge;
                return result;
            }
            continue;
        }
        // headerEnd now counts the blank line too: for a header whose CR LF CR LF starts at offset
        // 96, it becomes 100.
        headerEnd += 4;
        const long long length = announcedLength(text.substr(0, headerEnd));
        if (length == -2) {
            result.outcome = ReadOutcome::LengthRequired;
            return result;
        }
        // Without Content-Length the body is taken to be empty.
        const std::size_t body = length < 0 ? 0 : static_cast<std::size_t>(length);
        // The second test catches a header pushing the sum over: with maxBytes 65536, a 300-byte
        // header and a 65300-byte body pass the first test and fail the second.
        if (body > maxBytes || headerEnd + body > maxBytes) {
            result.outcome = ReadOutcome::TooLarge;
            return result;
        }
        result.outcome = ReadOutcome::Complete;
        result.totalBytes = headerEnd + body;
        return result;
    }
}

std::string refusalResponse(ReadOutcome outcome)
{
    const char* status = nullptr;
    switch (outcome) {
    case ReadOutcome::TooLarge:
        status = "413 Request Entity Too Large";
        break;
    case ReadOutcome::LengthRequired:
        status = "411 Length Required";
        break;
    case ReadOutcome::TimedOut:
        status = "408 Request Timeout";
        break;
    case ReadOutcome::Complete:
    case ReadOutcome::Closed:
        // Complete and Closed yield the empty string, so a caller sends nothing for them.
        return "";
    }
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace onvif
