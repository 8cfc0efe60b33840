// Request parsing: the request line, the query, the two headers the server
// reads, and what makes a request invalid.

#include "http/HttpRequest.h"

#include <gtest/gtest.h>

namespace {

using http::parseHttpRequest;

TEST(HttpRequest, ValidityOfRequestLines)
{
    struct Case {
        std::string_view header;
        bool valid;
    };
    constexpr Case kCases[] = {
        { "GET / HTTP/1.1\r\n", true },
        { "POST /axis-cgi/x.cgi HTTP/1.0\r\n", true },
        { "GET  /a   HTTP/1.1\n", true }, // runs of blanks are one separator
        { "", false },
        { "\r\n\r\n", false },
        { "GET /\r\n", false }, // two words
        { "HEAD / HTTP/1.1\r\n", false }, // only GET and POST
        { "get / HTTP/1.1\r\n", false },
        { "GET /a?x=1&y HTTP/1.1\r\n", false }, // a piece without "="
        { "GET /a?x=1=2 HTTP/1.1\r\n", false }, // three tokens
        { "GET /a?x= HTTP/1.1\r\n", false }, // an empty value is no token
        { "GET /a?&&x=1& HTTP/1.1\r\n", true }, // empty pieces vanish
        { "GET /a? HTTP/1.1\r\n", true },
        { "GET / HTTP/1.1\r\nContent-Length: -1\r\n", true },
        { "GET / HTTP/1.1\r\nContent-Length: -2\r\n", false },
        { "GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n", false },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(parseHttpRequest(c.header).valid, c.valid) << '"' << c.header << '"';
}

TEST(HttpRequest, FieldsOfAFullRequest)
{
    const auto r = parseHttpRequest("POST /axis-cgi/fetchReel.cgi?length=3&preOffset=2&length=9 HTTP/1.1\r\n"
                                    "Host: cam\r\n"
                                    "Authorization: Basic dXNlcjpwYXNz\r\n"
                                    "Content-Length: 5\r\n");
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.method, http::kMethodPost);
    EXPECT_EQ(r.path, "axis-cgi/fetchReel.cgi");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.credentials, "dXNlcjpwYXNz");
    EXPECT_EQ(r.contentLength, 5);
    const std::map<std::string, std::string> expected { { "length", "3" }, { "preOffset", "2" } };
    EXPECT_EQ(r.parameters, expected) << "the first of a repeated name wins";
}

TEST(HttpRequest, PathsAndHeaders)
{
    struct Case {
        std::string_view header;
        std::string_view path;
        std::string_view credentials;
        int contentLength;
    };
    constexpr Case kCases[] = {
        { "GET / HTTP/1.1\r\n", "", "", -1 },
        { "GET //a//b/ HTTP/1.1\r\n", "a/b", "", -1 },
        { "GET /a%20b?x=%41 HTTP/1.1\r\n", "a%20b", "", -1 }, // no percent-decoding
        { "GET / HTTP/1.1\r\ncontent-length: 5\r\n", "", "", -1 }, // names are case-sensitive
        { "GET / HTTP/1.1\r\nContent-Length:5\r\n", "", "", -1 }, // one blank after the colon
        { "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n", "", "", 7 }, // the later wins
        { "GET / HTTP/1.1\r\nContent-Length: x\r\n", "", "", -1 },
        { "GET / HTTP/1.1\r\nAuthorization: Basic \r\n", "", "", -1 }, // nothing after the prefix
        { "GET / HTTP/1.1\r\nAuthorization: Basic a\r\nAuthorization: Basic b\r\n", "", "b", -1 },
        { "GET / HTTP/1.1\r\nauthorization: Basic a\r\n", "", "", -1 },
    };
    for (const auto& c : kCases) {
        const auto r = parseHttpRequest(c.header);
        EXPECT_EQ(r.path, c.path) << c.header;
        EXPECT_EQ(r.credentials, c.credentials) << c.header;
        EXPECT_EQ(r.contentLength, c.contentLength) << c.header;
    }
}

} // namespace
