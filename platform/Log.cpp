/*
 * Writes log lines to stderr, filtered by a level threshold. The threshold and whether stderr is
 * the systemd journal are worked out once, on first use, and kept in a function-local static.
 * log() builds the whole line in one string, with a journal priority prefix when needed, and hands
 * it to sendAll in one call. logf() formats into a string and then goes through log().
 */
#include "platform/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SendAll.h"

namespace platform {
namespace {

LogLevel thresholdFromEnvironment()
{
    const char* value = std::getenv("SENTREL_LOG_LEVEL");
    const std::string_view name = value ? value : "";
    if (name == "debug")
        return LogLevel::Debug;
    if (name == "warning")
        return LogLevel::Warning;
    if (name == "error")
        return LogLevel::Error;
    return LogLevel::Info;
}

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it gave us; the
// journal then reads a "<N>" prefix as the line's priority.
bool stderrIsJournal()
{
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat status { };
    return ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

struct Settings {
    LogLevel threshold = thresholdFromEnvironment();
    bool journal = stderrIsJournal();
};

const Settings& settings()
{
    // Initialised on the first call and never again, so later changes to the environment are not
    // seen.
    static const Settings value;
    return value;
}

const char* journalPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "<7>";
    case LogLevel::Info:
        return "<6>";
    case LogLevel::Warning:
        return "<4>";
    case LogLevel::Error:
        return "<3>";
    }
    // Reached only for a value outside the four enumerators; it is logged at info priority.
    return "<6>";
}

} // namespace

bool logEnabled(LogLevel level)
{
    return level >= settings().threshold;
}

void log(LogLevel level, std::string_view subsystem, std::string_view message)
{
    if (!logEnabled(level))
        return;
    std::string line;
    line.reserve(subsystem.size() + message.size() + 8);
    if (settings().journal)
        line += journalPriority(level);
    line += subsystem;
    line += ": ";
    line += message;
    // A message that already ends in a newline gets no second one: "done\n" gives "sub: done\n".
    if (line.empty() || line.back() != '\n')
        line += '\n';
    sendAll(STDERR_FILENO, line);
}

void logf(LogLevel level, std::string_view subsystem, const char* format, ...)
{
    if (!logEnabled(level))
        return;
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    // A va_list is used up by a call, so this sizing pass runs on a copy. It returns the length
    // without the NUL, or a negative number when formatting fails.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // On a formatting failure the message is empty, and the line still goes out as "subsystem: ".
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    va_end(arguments);
    log(level, subsystem, message);
}

} // namespace platform
