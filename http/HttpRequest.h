#pragma once
// One HTTP request as the server understands it: the request line, the
// query parameters, Basic credentials and Content-Length. Built on the
// connection's thread.

#include <map>
#include <string>
#include <string_view>

namespace http {

class OrviSocket;

enum : int { kMethodGet = 1, kMethodPost = 2, kMethodOther = 3 };

struct HttpRequest {
    bool valid = true;
    int method = kMethodOther;
    // The URI path with its segments joined by "/", no leading separator,
    // no query: "/a/b/c" gives "a/b/c", "/" gives "".
    std::string path;
    std::string version;
    // The text after "Authorization: Basic " (still Base64).
    std::string credentials;
    // Query parameters as they stand (no percent-decoding); the first of a
    // repeated name wins.
    std::map<std::string, std::string> parameters;
    OrviSocket* socket = nullptr; // not owned
    // -1 when the request has no "Content-Length: " header.
    int contentLength = -1;
};

// Parses the header text (request line and header lines with their line
// ends). Invalid: an empty text, a request line of fewer than three words,
// a method other than GET and POST, a query piece that is not exactly
// name=value, a negative Content-Length other than -1. Header names match
// exactly, case included; a later header overrides an earlier one.
HttpRequest parseHttpRequest(std::string_view headerText);

} // namespace http
