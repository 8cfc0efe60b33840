#pragma once
// A stand-in for the Sentrel service in tests: an HTTP server on 127.0.0.1
// and a port chosen by the system. It records every request byte for byte
// and answers each with the next answer it was told, in order. With no
// answer left it replies HTTP 500 with a SOAP fault, so a test that forgot
// one fails visibly. One connection at a time, closed after the answer.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace sentrel::testing {

struct RecordedRequest {
    std::string head; // request line and header lines, without the empty line
    std::string body;

    std::string requestLine() const;
    // The value of a header (name case-insensitive), blanks trimmed; "" if absent.
    std::string header(std::string_view name) const;
};

class FakeSoapServer {
public:
    FakeSoapServer();
    ~FakeSoapServer();
    FakeSoapServer(const FakeSoapServer&) = delete;
    FakeSoapServer& operator=(const FakeSoapServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseLink() const; // "http://127.0.0.1:PORT"
    std::string endpoint() const { return baseLink() + "/soap"; }

    // Queue the answer to the next unanswered request.
    void answer(std::string body, int httpStatus = 200);
    void answerRaw(std::string bytes); // sent as they are, then the connection closes
    void answerNever(); // read the request, then say nothing until the server ends

    std::vector<RecordedRequest> requests() const;

private:
    struct Answer {
        enum class Kind { Bytes, Never } kind;
        std::string bytes;
    };

    void serve();
    void handle(platform::UniqueFd connection);

    platform::UniqueFd listener_;
    platform::UniqueFd wake_; // eventfd: ends serve()
    std::uint16_t port_ = 0;

    mutable std::mutex lock_;
    std::deque<Answer> answers_; // guarded by lock_
    std::vector<RecordedRequest> requests_; // guarded by lock_
    std::vector<platform::UniqueFd> held_; // server thread only: never-answered connections

    std::thread thread_;
};

// A SOAP 1.1 answer of `operation` whose body holds `returnElement`
// (e.g. "<return xsi:type=\"xsd:int\">10</return>"); `typesNamespace` is ns1.
std::string soapResponse(std::string_view operation, std::string_view returnElement,
    std::string_view typesNamespace = "com.sentrelCore.soap");

// A SOAP 1.1 fault with the given code and text.
std::string soapFault(std::string_view code, std::string_view text);

} // namespace sentrel::testing
