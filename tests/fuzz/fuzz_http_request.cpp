// The HTTP server's request reading: the bytes a client sends go through the
// connection's line reads (header up to the blank line, with the header
// limit), the request parser, the body read and the credential decoding,
// exactly as a connection thread runs them. The header text alone also goes
// straight into the parser.

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/ioctl.h>

#include "cipher/Base64.h"
#include "cipher/TokenSplit.h"
#include "http/HttpRequest.h"
#include "http/OrviSocket.h"
#include "http/RequestReader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SocketFeed.h"

namespace {

void checkRequest(const http::HttpRequest& request)
{
    if (!request.valid)
        return;
    FUZZ_CHECK(request.method == http::kMethodGet || request.method == http::kMethodPost);
    FUZZ_CHECK(request.contentLength >= -1);
    FUZZ_CHECK(!request.path.starts_with("/"));
    FUZZ_CHECK(request.path.find("//") == std::string::npos);
    FUZZ_CHECK(request.path.find('?') == std::string::npos);
    for (const auto& [name, value] : request.parameters) {
        FUZZ_CHECK(!name.empty() && !value.empty());
        FUZZ_CHECK(name.find_first_of("&=") == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRequest(http::parseHttpRequest(input));

    auto feed = sentrel::testing::SocketFeed::make(data, size);
    if (!feed.reader)
        return 0;
    http::OrviSocket socket(std::move(feed.reader));
    socket.setReceiveTimeout(2000);

    // Small limit, so the fuzzer reaches it with short inputs.
    constexpr std::size_t kMaxHeaderBytes = 2048;
    std::string header;
    if (!http::readHeader(socket, kMaxHeaderBytes, header)) {
        // A header that is too long is refused once the limit is passed, not
        // after the whole of it (one endless line included) is in memory.
        int unread = 0;
        ::ioctl(socket.handle(), FIONREAD, &unread);
        FUZZ_CHECK(feed.fed - static_cast<std::size_t>(unread) <= kMaxHeaderBytes + 1024);
        return 0;
    }
    FUZZ_CHECK(header.size() <= kMaxHeaderBytes);
    http::HttpRequest request = http::parseHttpRequest(header);
    request.socket = &socket;
    checkRequest(request);
    if (!request.valid)
        return 0;

    std::string body;
    if (request.contentLength != -1) {
        const bool complete = http::readBody(socket, static_cast<std::size_t>(request.contentLength), 2000, body);
        FUZZ_CHECK(!complete || body.size() >= static_cast<std::size_t>(request.contentLength));
        FUZZ_CHECK(header.size() + body.size() <= feed.fed);
    }
    const auto credentials = cipher::splitTokens(cipher::base64Decode(request.credentials), ":");
    for (const auto& word : credentials)
        FUZZ_CHECK(!word.empty() && word.find(':') == std::string::npos);
    return 0;
}
