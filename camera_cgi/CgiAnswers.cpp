/*
 * Builds complete plain-text HTTP/1.0 answers and sends byte strings under a deadline by passing
 * platform::sendAll a steady-clock deadline.
 */
#include "camera_cgi/CgiAnswers.h"

#include "platform/SendAll.h"

namespace camera_cgi {

std::string textAnswer(int status, std::string_view reason, std::string_view text)
{
    // Content-Length is the body's byte count, so a body of "busy" gives 4.
    std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason)
        + "\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: "
        + std::to_string(text.size())
        + "\r\n"
          "Cache-Control: no-cache\r\n"
          "Connection: close\r\n\r\n";
    answer += text;
    return answer;
}

bool sendWithin(int socket, std::string_view bytes, std::chrono::milliseconds limit)
{
    platform::SendWait wait;
    wait.deadline = std::chrono::steady_clock::now() + limit;
    // Fails on any short count, so a partly sent answer counts as failed.
    return platform::sendAll(socket, bytes, wait) == bytes.size();
}

} // namespace camera_cgi
