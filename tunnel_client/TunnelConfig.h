#pragma once
// How one tunnel client instance is configured: seven command-line words,
// then the first line of "config.txt", whose options override the words.
// Written only before the control loop starts; read-only afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tunnel {

struct TunnelConfig {
    std::uint16_t internalPort = 65535;
    std::string internalHost;
    std::uint16_t relayPort = 65535;
    std::string relayHost;
    std::string serial;
    std::int32_t logLevel = 0;
    std::int32_t bufferSizeKiB = 1;
};

// The words the supervisor passes, in order.
inline constexpr std::size_t kCommandLineWords = 7;

enum class CommandLineResult {
    Applied, // seven (or more) words: taken into the config
    Ignored, // none or one word: the defaults stay
    Refused, // two to six words: the defaults stay, the caller prints the usage
};

// Takes the words after the program name (internal host, internal port, relay
// host, relay port, serial, log level, buffer size in KiB) into `config`.
// Numbers convert like atoi; words past the seventh are ignored.
CommandLineResult applyCommandLine(TunnelConfig& config, std::span<const std::string> words);

// The printout of the applied words ("\n internalServer:..." up to
// "\n Buffer Size:...").
std::string commandLineReport(const TunnelConfig& config);

// The usage line printed on standard error for a refused command line.
std::string usageLine(std::string_view programName);

// Applies one "config.txt" line, e.g. "-h localhost -p 62000 -H relay -P 5000
// -s 123 -l 3 -b 64". Options are tokens split at spaces and '-', judged by
// their first letter; each value is the next token split at spaces only (so
// a host name may contain '-'). Returns false, leaving `config` untouched,
// when an option letter is unknown or an option has no value.
bool applyConfigLine(TunnelConfig& config, std::string_view line);

// Reads the first line (at most 255 characters) of `path` and applies it. A
// missing or unreadable file changes nothing and is valid; false means the
// file holds an invalid option.
bool applyConfigFile(TunnelConfig& config, const std::filesystem::path& path);

// The configured buffer size in bytes, used for the pump buffer and the
// kernel send and receive buffers. Kept between 1 KiB and kMaxBufferKiB so a
// zero, negative or huge setting can neither stall every pair nor overflow.
inline constexpr std::int32_t kMaxBufferKiB = 32 * 1024;
std::int32_t bufferBytes(const TunnelConfig& config);

} // namespace tunnel
