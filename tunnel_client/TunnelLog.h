#pragma once
// The tunnel client's log: one line per call in log_/LOG.txt, written only
// when the call's level is at most the configured level (1 errors that end a
// connection attempt, 2 connection state changes and refusals, 3 progress,
// 4 socket detail; level 0 writes nothing).
//
// Shared by the control loop and every pump thread; a lock keeps lines
// whole. A log that could not be opened writes nothing and the client works
// on.

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace tunnel {

// The number argument that means "no number".
inline constexpr long long kNoNumber = -1;

// One log line: the local time as asctime writes it without its newline, a
// TAB, "name: " when a name is given, the message and a space, the text and a
// space when a text is given, the number when it is not kNoNumber, then a
// line end. Example: "Mon Dec  7 03:40:22 2026\t123: Failed establishing
// control connection to LL on relay 5000\n".
std::string formatLogLine(const std::tm& localTime, std::string_view message, std::optional<std::string_view> text,
    std::optional<std::string_view> name, long long number);

class TunnelLog {
public:
    // A log that writes nothing.
    TunnelLog() = default;

    // Creates `directory` (an existing one is kept) and opens
    // directory/"LOG.txt" emptied, readable by others.
    static TunnelLog open(const std::filesystem::path& directory, int level);

    TunnelLog(TunnelLog&&) = default;
    TunnelLog& operator=(TunnelLog&&) = default;

    bool isOpen() const { return file_.valid(); }
    int level() const { return level_; }

    // Writes one line when `level` <= the configured level. Any thread.
    void log(int level, std::string_view message, std::optional<std::string_view> text = std::nullopt,
        std::optional<std::string_view> name = std::nullopt, long long number = kNoNumber);

private:
    std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
    platform::UniqueFd file_; // guarded by *lock_ while shared
    int level_ = 0;
};

} // namespace tunnel
