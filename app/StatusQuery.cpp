/*
 * Builds and reads the status protocol's one-line answer and performs the asking side. It connects
 * to the instance holder, then reads until the peer closes, the deadline passes or the size limit
 * is exceeded, and parses whatever arrived. One deadline covers both the connect and the reading.
 */
#include "app/StatusQuery.h"

#include "platform/SingleInstance.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace app {
namespace {

constexpr std::string_view kMonitoring = "monitoring";
constexpr std::string_view kIdle = "idle";
// Far more than any status line; a peer sending more is no instance of ours.
constexpr std::size_t kAnswerLimitBytes = 4096;

} // namespace

std::string statusAnswer(const ProgramStatus& status)
{
    // E.g. "monitoring Signed in as alice | Camera live | ...\n" or "idle Not signed in | Not
    // monitoring\n".
    std::string answer(status.monitoring ? kMonitoring : kIdle);
    answer += ' ';
    answer += statusLine(status);
    answer += '\n';
    return answer;
}

std::optional<StatusReply> parseStatusAnswer(std::string_view answer)
{
    // A trailing newline is required, so an answer cut short is rejected.
    if (answer.empty() || answer.back() != '\n')
        return std::nullopt;
    answer.remove_suffix(1);
    const auto space = answer.find(' ');
    // Only one line is allowed; the first space ends the state, and the status line after it may
    // hold further spaces.
    if (space == std::string_view::npos || answer.find('\n') != std::string_view::npos)
        return std::nullopt;
    const std::string_view state = answer.substr(0, space);
    if (state != kMonitoring && state != kIdle)
        return std::nullopt;
    // "idle Not signed in | Not monitoring\n" gives monitoring false and line "Not signed in | Not
    // monitoring".
    return StatusReply { state == kMonitoring, std::string(answer.substr(space + 1)) };
}

StatusQueryResult queryRunningInstance(std::string_view instanceName, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    int error = 0;
    const platform::UniqueFd socket = platform::SingleInstance::connectToHolder(instanceName, limit, error);
    if (!socket) {
        StatusQueryResult result;
        // No socket (ENOENT) or nobody listening (ECONNREFUSED) means no instance; any other
        // failure, such as running out of time, counts as an instance that gave no answer.
        result.outcome = error == ECONNREFUSED || error == ENOENT ? StatusQueryResult::Outcome::NotRunning
                                                                  : StatusQueryResult::Outcome::NoAnswer;
        return result;
    }

    // Up to the end of the answer or the deadline, however slowly it comes.
    std::string answer;
    for (;;) {
        // The remaining time is recomputed each round, so many slow reads together still stop at
        // the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable { socket.get(), POLLIN, 0 };
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A time-out (0) or a poll error ends the reading.
        if (ready <= 0)
            break;
        char buffer[512];
        const ssize_t got = ::read(socket.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the peer closing its end, the normal finish after its one line.
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
        // More than the limit stops the reading; what was read is still parsed.
        if (answer.size() > kAnswerLimitBytes)
            break;
    }
    StatusQueryResult result;
    const auto reply = parseStatusAnswer(answer);
    // Anything other than a whole answer, including nothing at all, counts as NoAnswer.
    result.outcome = reply ? StatusQueryResult::Outcome::Answered : StatusQueryResult::Outcome::NoAnswer;
    if (reply)
        result.reply = *reply;
    return result;
}

} // namespace app
