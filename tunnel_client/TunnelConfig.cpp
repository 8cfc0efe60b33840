/*
 * Reads one client's settings from two sources: applyCommandLine takes seven positional words, and
 * applyConfigFile hands the first line of a file to applyConfigLine, whose lettered options
 * overwrite whatever was set before. Every number goes through toInt and ports are then narrowed
 * to 16 bits, so an out-of-range port wraps instead of failing. applyConfigLine edits a copy and
 * commits it only when the whole line parsed. bufferBytes turns the KiB setting into a byte count
 * inside fixed bounds.
 */
#include "tunnel_client/TunnelConfig.h"

#include "cipher/DecimalText.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tunnel {
namespace {

// atoi's reading, held at the int range instead of wrapping.
int toInt(std::string_view word)
{
    return cipher::readDecimalInt(word);
}

// strtok-style scanning: skips leading separators, returns the next run of
// other characters, and consumes one separator after it.
class TokenScanner {
public:
    explicit TokenScanner(std::string_view text)
        : rest_(text)
    {
    }

    // Tokens are never empty, because the scan starts at a non-separator. Example with "-h
    // relay-1 -p": next(" -") yields "h" and eats one space, next(" ") skips the second space and
    // yields "relay-1", and next(" -") then yields "p".
    std::optional<std::string_view> next(std::string_view separators)
    {
        const auto start = rest_.find_first_not_of(separators);
        if (start == std::string_view::npos) {
            rest_ = {};
            return std::nullopt;
        }
        rest_.remove_prefix(start);
        const auto end = rest_.find_first_of(separators);
        const std::string_view token = rest_.substr(0, end);
        // With no separator after the token, the rest becomes empty and the following call returns
        // nullopt.
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return token;
    }

private:
    std::string_view rest_;
};

constexpr std::size_t kConfigLineChars = 255;

} // namespace

CommandLineResult applyCommandLine(TunnelConfig& config, std::span<const std::string> words)
{
    // Fewer words than seven but more than one is a malformed command line; none or one leaves the
    // defaults without complaint.
    if (words.size() <= 1)
        return CommandLineResult::Ignored;
    if (words.size() < kCommandLineWords)
        return CommandLineResult::Refused;
    config.internalHost = words[0];
    // The cast to uint16_t is modular, so "70000" becomes 4464 and "-1" becomes 65535.
    config.internalPort = static_cast<std::uint16_t>(toInt(words[1]));
    config.relayHost = words[2];
    config.relayPort = static_cast<std::uint16_t>(toInt(words[3]));
    config.serial = words[4];
    config.logLevel = toInt(words[5]);
    config.bufferSizeKiB = toInt(words[6]);
    return CommandLineResult::Applied;
}

std::string commandLineReport(const TunnelConfig& config)
{
    std::string report;
    report += "\n internalServer:" + config.internalHost;
    report += "\n internalPort:" + std::to_string(config.internalPort);
    report += "\n lLServer:" + config.relayHost;
    report += "\n externalPort:" + std::to_string(config.relayPort);
    report += "\n Camera Serial:" + config.serial;
    report += "\n logLevel:" + std::to_string(config.logLevel);
    report += "\n Buffer Size:" + std::to_string(config.bufferSizeKiB);
    return report;
}

std::string usageLine(std::string_view programName)
{
    return "usage: " + std::string(programName)
        + " internalHost internalPort relayHost relayPort serial logLevel bufferSizeKiB\n";
}

bool applyConfigLine(TunnelConfig& config, std::string_view line)
{
    // A line end is not part of the last value (it would end up in a serial
    // or host name).
    line = line.substr(0, line.find_first_of("\r\n"));
    // Working on a copy is what lets a bad option anywhere on the line leave `config` exactly as
    // it was.
    TunnelConfig result = config;
    TokenScanner scanner(line);
    // '-' is a separator only for option tokens, so "-h" yields "h", while a value such as "-5" or
    // "relay-1" stays whole.
    while (const auto option = scanner.next(" -")) {
        const auto value = scanner.next(" ");
        if (!value)
            return false;
        // front() is safe because scanner tokens are never empty; only the first letter counts, so
        // "-host x" acts like "-h x".
        switch (option->front()) {
        case 'h':
            result.internalHost = *value;
            break;
        case 'p':
            result.internalPort = static_cast<std::uint16_t>(toInt(*value));
            break;
        case 'H':
            result.relayHost = *value;
            break;
        case 'P':
            result.relayPort = static_cast<std::uint16_t>(toInt(*value));
            break;
        case 's':
            result.serial = *value;
            break;
        case 'l':
            result.logLevel = toInt(*value);
            break;
        case 'b':
            result.bufferSizeKiB = toInt(*value);
            break;
        default:
            return false;
        }
    }
    config = std::move(result);
    return true;
}

bool applyConfigFile(TunnelConfig& config, const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return true;
    std::string line;
    char c = 0;
    // Stops at a newline, at end of file or after 255 characters; the rest of the file is never
    // read. An empty file gives an empty line, which applies nothing and returns true.
    while (line.size() < kConfigLineChars && file.get(c) && c != '\n')
        line += c;
    return applyConfigLine(config, line);
}

std::int32_t bufferBytes(const TunnelConfig& config)
{
    // Examples: 0 or -4 KiB become 1024 bytes, 64 KiB becomes 65536, and anything above
    // kMaxBufferKiB becomes 33554432, which still fits in int32.
    return std::clamp(config.bufferSizeKiB, 1, kMaxBufferKiB) * 1024;
}

} // namespace tunnel
