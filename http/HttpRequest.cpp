/*
 * Parses an HTTP request header. Lines are split on CR and LF; the request line gives the method,
 * path, query parameters and version, and every line is then searched for Basic credentials and a
 * content length. A bad method, query pair or length marks the request invalid while parsing goes
 * on.
 */
#include "http/HttpRequest.h"

#include "cipher/TokenSplit.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace http {
namespace {

constexpr std::string_view kAuthorization = "Authorization: Basic ";
constexpr std::string_view kContentLength = "Content-Length: ";

} // namespace

HttpRequest parseHttpRequest(std::string_view headerText)
{
    HttpRequest request;
    // Runs of CR and LF count as one separator, so blank lines disappear.
    const auto lines = cipher::splitTokens(headerText, "\r\n");
    if (lines.empty()) {
        request.valid = false;
        return request;
    }

    const auto words = cipher::splitTokens(lines[0], " ");
    if (words.size() < 3) {
        request.valid = false;
        return request;
    }
    if (words[0] == "GET")
        request.method = kMethodGet;
    else if (words[0] == "POST")
        request.method = kMethodPost;
    else
        request.valid = false;

    const auto uri = cipher::splitTokens(words[1], "?");
    if (!uri.empty()) {
        std::string path;
        // Empty segments drop out, so "//a///b/" becomes "a/b" without a leading slash.
        for (const auto& segment : cipher::splitTokens(uri[0], "/")) {
            if (!path.empty())
                path.push_back('/');
            path += segment;
        }
        request.path = std::move(path);
    }
    if (uri.size() > 1) {
        for (const auto& piece : cipher::splitTokens(uri[1], "&")) {
            const auto pair = cipher::splitTokens(piece, "=");
            // A piece must split into exactly two tokens: "a=" or "a=b=c" make the request invalid
            // and stop reading the query.
            if (pair.size() != 2) {
                request.valid = false;
                break;
            }
            request.parameters.emplace(pair[0], pair[1]); // the first of a name stays
        }
    }
    request.version = words[2];

    // The request line is searched too, and a later matching line overwrites an earlier one.
    for (const auto& line : lines) {
        const std::string_view text(line);
        if (text.size() > kAuthorization.size() && text.starts_with(kAuthorization))
            request.credentials = std::string(text.substr(kAuthorization.size()));
        if (text.size() > kContentLength.size() && text.starts_with(kContentLength)) {
            // As "%d" reads it: blanks, a sign, digits; no digits, no value.
            const char* digits = line.c_str() + kContentLength.size();
            char* end = nullptr;
            errno = 0;
            const long length = std::strtol(digits, &end, 10);
            if (end != digits) {
                if (errno == ERANGE || length > INT_MAX || length < INT_MIN)
                    request.valid = false;
                else
                    request.contentLength = static_cast<int>(length);
            }
        }
    }
    // Any length below -1 is refused.
    if (request.contentLength < -1)
        request.valid = false;
    return request;
}

} // namespace http
