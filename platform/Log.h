#pragma once

#include <string_view>

namespace platform {

enum class LogLevel { Debug, Info, Warning, Error };

// True when a line of this level would be written. The threshold comes from
// SENTREL_LOG_LEVEL ("debug", "info", "warning" or "error"; "info" when unset
// or unknown), read once.
bool logEnabled(LogLevel level);

// Writes "subsystem: message" as one line to stderr in a single write, so
// lines of different threads never interleave. Under systemd (JOURNAL_STREAM
// naming our stderr) the line carries its priority for the journal.
void log(LogLevel level, std::string_view subsystem, std::string_view message);

// printf-style form of log(); the text is formatted only when it is written.
void logf(LogLevel level, std::string_view subsystem, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace platform
