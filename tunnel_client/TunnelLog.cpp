/*
 * Builds and writes log lines: log() drops calls above the configured level, stamps the local
 * time, formats the line with formatLogLine and writes it under the shared mutex. open() prepares
 * the directory and file once, and a failure there leaves a log that silently writes nothing.
 */
#include "tunnel_client/TunnelLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "platform/SendAll.h"

namespace tunnel {

std::string formatLogLine(const std::tm& localTime, std::string_view message, std::optional<std::string_view> text,
    std::optional<std::string_view> name, long long number)
{
    // asctime's own layout, without depending on the locale.
    static constexpr const char* kDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char* kMonths[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    char time[64];
    // The wrapped indexes keep an out-of-range tm field inside the tables (tm_wday -1 gives (-1 +
    // 7) % 7 = 6, "Sat"); %3d pads the day, so the 7th prints as "Dec  7".
    std::snprintf(time, sizeof time, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[(localTime.tm_wday % 7 + 7) % 7],
        kMonths[(localTime.tm_mon % 12 + 12) % 12], localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
        localTime.tm_sec, 1900 + localTime.tm_year);
    std::string line = time;
    line += '\t';
    if (name) {
        line += *name;
        line += ": ";
    }
    line += message;
    line += ' ';
    if (text) {
        line += *text;
        line += ' ';
    }
    // A number equal to kNoNumber (-1) is always left out, so -1 itself can never be logged.
    if (number != kNoNumber)
        line += std::to_string(number);
    line += '\n';
    return line;
}

TunnelLog TunnelLog::open(const std::filesystem::path& directory, int level)
{
    TunnelLog log;
    log.level_ = level;
    std::error_code ignored;
    // Errors are ignored here; if the directory cannot be made, the open below fails and the log
    // stays closed.
    std::filesystem::create_directory(directory, ignored);
    // O_TRUNC starts each run with an empty file; O_APPEND puts every write at the current end.
    log.file_.reset(::open((directory / "LOG.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    return log;
}

void TunnelLog::log(int level, std::string_view message, std::optional<std::string_view> text,
    std::optional<std::string_view> name, long long number)
{
    // The level test comes first, so filtered calls cost no clock read or formatting.
    if (level > level_ || !file_.valid())
        return;
    const std::time_t now = std::time(nullptr);
    std::tm localTime {};
    localtime_r(&now, &localTime);
    const std::string line = formatLogLine(localTime, message, text, name, number);
    std::lock_guard guard(*lock_);
    // Whole lines under the lock, so a reader never sees half of one; a
    // failed write loses the line, never the client.
    platform::sendAll(file_.get(), line);
}

} // namespace tunnel
