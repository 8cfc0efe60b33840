#include "camera_cgi/CgiAnswers.h"

#include <cerrno>

#include "platform/SendAll.h"

#include <fcntl.h>

namespace camera_cgi {

std::string textAnswer(int status, std::string_view reason, std::string_view text)
{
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
    // The server's connections block, and a blocked send never looks at a
    // deadline: non-blocking for this send only, so sendAll waits in poll.
    // The server reads the connection again afterwards as it left it.
    const int flags = ::fcntl(socket, F_GETFL);
    const bool switched = flags != -1 && !(flags & O_NONBLOCK) && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
    platform::SendWait wait;
    wait.deadline = std::chrono::steady_clock::now() + limit;
    const bool sent = platform::sendAll(socket, bytes, wait) == bytes.size();
    if (switched) {
        const int error = errno;
        ::fcntl(socket, F_SETFL, flags);
        errno = error;
    }
    return sent;
}

} // namespace camera_cgi
