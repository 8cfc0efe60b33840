/*
 * Runs the fake SOAP endpoint on one background thread. The constructor binds a loopback socket to
 * a system-chosen port and starts serve(), which polls the listener and an eventfd and handles
 * each accepted connection inline, so requests are served one after another. handle() reads a
 * request, records it and pops the next queued answer under lock_, falling back to an HTTP 500
 * fault when the queue is empty. A Never answer parks the socket in held_ instead of replying. The
 * destructor signals the eventfd and joins the thread, and the remaining functions parse recorded
 * headers and build SOAP envelopes.
 */
#include "tests/service/FakeSoapServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/SendAll.h"

namespace sentrel::testing {
namespace {

// Deadline for reading one whole request, counted from accept; a slow or silent client is recorded
// with whatever arrived by then.
constexpr int kReadTimeoutMs = 10000;
// 1 MiB: reading stops once at least this much is buffered, and the request is then recorded
// truncated.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string lower(std::string_view text)
{
    std::string out(text);
    // Taking unsigned char keeps tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // Leading blanks are spaces or tabs, and trailing ones also include CR; an all-blank value
    // gives "".
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string httpMessage(int status, std::string_view body)
{
    // Only 200 and 500 get real reason phrases; any other status, e.g. 404, is sent as "HTTP/1.1
    // 404 Status".
    std::string reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Status";
    // An exact Content-Length plus Connection: close tell the client where the body ends.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason
        + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

} // namespace

std::string RecordedRequest::requestLine() const
{
    // With no CRLF in the head, the whole head is returned.
    return head.substr(0, head.find("\r\n"));
}

std::string RecordedRequest::header(std::string_view name) const
{
    // Matches the name plus a colon as a case-insensitive prefix of each line after the request
    // line: "content-length" matches "Content-Length: 12" and returns "12". The first match wins,
    // and "" comes back when none matches.
    const std::string wanted = lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        pos += 2;
        const auto end = head.find("\r\n", pos);
        const std::string_view line
            = std::string_view(head).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (lower(line.substr(0, wanted.size())) == wanted)
            return trim(line.substr(wanted.size()));
        // end is npos on the last line, which ends the loop.
        pos = end;
    }
    return {};
}

FakeSoapServer::FakeSoapServer()
{
    // Close-on-exec keeps both fds out of child processes; a failure throws before any thread
    // starts.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!listener_ || !wake_)
        throw std::runtime_error("fake SOAP server: no socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_.get(), 16) != 0
        || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake SOAP server: cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, so serve() sees an open listener and a valid wake_.
    thread_ = std::thread([this] { serve(); });
}

FakeSoapServer::~FakeSoapServer()
{
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable and ends serve()'s poll; a handle() still
    // reading finishes first, which can take up to kReadTimeoutMs.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

std::string FakeSoapServer::baseLink() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeSoapServer::answer(std::string body, int httpStatus)
{
    std::lock_guard guard(lock_);
    // The body is wrapped into a full HTTP message now, so every queued Bytes answer is sent
    // verbatim.
    answers_.push_back({ Answer::Kind::Bytes, httpMessage(httpStatus, body) });
}

void FakeSoapServer::answerRaw(std::string bytes)
{
    std::lock_guard guard(lock_);
    answers_.push_back({ Answer::Kind::Bytes, std::move(bytes) });
}

void FakeSoapServer::answerNever()
{
    std::lock_guard guard(lock_);
    answers_.push_back({ Answer::Kind::Never, {} });
}

std::vector<RecordedRequest> FakeSoapServer::requests() const
{
    std::lock_guard guard(lock_);
    // Returns a copy taken under the lock.
    return requests_;
}

void FakeSoapServer::serve()
{
    while (true) {
        pollfd fds[2] = { { listener_.get(), POLLIN, 0 }, { wake_.get(), POLLIN, 0 } };
        // Blocks with no timeout; a failed poll, such as an interrupted one, is retried.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The wake fd is checked first, so shutdown wins even while a connection is waiting.
        if (fds[1].revents)
            return; // held connections close with the server
        if (fds[0].revents & POLLIN) {
            platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Handled on this thread before the next accept: a Never answer returns at once, but a
            // slow client delays every later connection.
            if (connection)
                handle(std::move(connection));
        }
    }
}

void FakeSoapServer::handle(platform::UniqueFd connection)
{
    // Read the head, then as many body bytes as Content-Length says.
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (data.size() < kMaxRequestBytes) {
        // The head is searched for again after each read until the blank line has arrived.
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                RecordedRequest probe { data.substr(0, headEnd), {} };
                const std::string length = probe.header("Content-Length");
                // Sets the total to read as head, blank line and body: a blank line at offset 100
                // with Content-Length 50 gives 154, and no Content-Length means no body.
                wanted = headEnd + 4 + (length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10));
            }
        }
        if (wanted != std::string::npos && data.size() >= wanted)
            break;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd { connection.get(), POLLIN, 0 };
        // Each poll waits only for the time left before the deadline; a timeout ends reading.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[16384];
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        // End of stream or an error ends reading with what has arrived.
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }

    RecordedRequest request;
    // With no blank line seen, all the received bytes count as the head.
    if (headEnd == std::string::npos) {
        request.head = data;
    } else {
        request.head = data.substr(0, headEnd);
        request.body = data.substr(headEnd + 4);
    }

    // The reply when no answer is queued: HTTP 500 with a SOAP fault.
    Answer answer { Answer::Kind::Bytes, httpMessage(500, soapFault("SOAP-ENV:Server", "no answer queued")) };
    {
        std::lock_guard guard(lock_);
        // The request is recorded before any reply is sent, and answers pair with requests in
        // arrival order.
        requests_.push_back(std::move(request));
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    if (answer.kind == Answer::Kind::Never) {
        // held_ is used only on this thread, so it needs no lock.
        held_.push_back(std::move(connection));
        return;
    }
    // After the answer, shutting down the write side sends end of stream; the socket closes when
    // connection goes out of scope.
    platform::sendAll(connection.get(), answer.bytes);
    ::shutdown(connection.get(), SHUT_WR);
}

// Builds an rpc-style response whose body element is operation + "Response": "authenticate" gives
// ns2:authenticateResponse. The arguments are inserted unescaped, so they must already be valid
// XML.
std::string soapResponse(std::string_view operation, std::string_view returnElement, std::string_view typesNamespace)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:ns1=\""
        + std::string(typesNamespace)
        + "\""
          " xmlns:ns2=\"com.sentrelCore.soap\""
          " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
          " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
          " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
          "<SOAP-ENV:Body><ns2:"
        + std::string(operation) + "Response>" + std::string(returnElement) + "</ns2:" + std::string(operation)
        + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// code and text go in unescaped.
std::string soapFault(std::string_view code, std::string_view text)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>"
        + std::string(code)
        + "</faultcode>"
          "<faultstring>"
        + std::string(text)
        + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
          "</SOAP-ENV:Envelope>";
}

} // namespace sentrel::testing
