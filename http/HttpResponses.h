/*
 * Builds the fixed bytes the server writes back: a constant 401 reply that asks for Basic
 * credentials, and the 200 head placed before a static file's contents, whose only variable part
 * is the byte count.
 */
#pragma once
// The server's fixed responses. Lines end in a single LF, as the cameras
// this service talks to have always sent them.

#include <string>
#include <string_view>

namespace http {

// handleConnection sends this whole when a script path arrives with a user or password that
// differs from the owner's camera credentials, and the connection ends there. The header block
// ends in "\r\n\n", so the last header line ends in CR LF and the blank line is a lone LF.
inline constexpr std::string_view kUnauthorizedResponse = "HTTP/1.1 401 Authorization Required\n"
                                                          "WWW-Authenticate: Basic realm=\"USB CAMERA\"\n"
                                                          "Content-Length: 401\n"
                                                          "Keep-Alive: timeout=15, max=100\n"
                                                          "Connection: Keep-Alive\n"
                                                          "Content-Type: text/html; charset=iso-8859-1\n"
                                                          "\r\n\n"
                                                          "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                                                          "<html><head>\n"
                                                          "<title>401 Authorization Required</title>\n"
                                                          "</head><body>\n"
                                                          "<h1>Authorization Required</h1>\n"
                                                          "<p>This server could not verify that you\n"
                                                          "are authorized to access the document\n"
                                                          "requested.  Either you supplied the wrong\n"
                                                          "credentials (e.g., bad password), or your\n"
                                                          "browser doesn't understand how to supply\n"
                                                          "the credentials required.</p>\n"
                                                          "</body></html>\n";

// The head of every static file, whatever its type.
inline std::string staticFileHead(std::size_t contentLength)
{
    // serveStaticFile passes the size it measured, so a 1234-byte file gives "Content-Length:
    // 1234". The file's bytes follow the blank line directly, and "Connection: close" matches the
    // server's one request per connection.
    return "HTTP/1.1 200 OK\n"
           "Accept-Ranges: bytes\n"
           "Connection: close\n"
           "Content-Length: "
        + std::to_string(contentLength)
        + "\n"
          "Content-Type: application/xml\r\n\n";
}

} // namespace http
