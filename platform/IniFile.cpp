#include "platform/IniFile.h"

#include "platform/SendAll.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

enum class LineKind { Other, Section, Key };

// One line of the text, as offsets into it so that writes can splice the
// text without touching anything else.
struct Line {
    std::size_t begin = 0;
    std::size_t contentEnd = 0; // before CR LF or LF
    std::size_t end = 0; // after the line break; == contentEnd when there is none
    LineKind kind = LineKind::Other;
    std::string_view name; // section or key name, trimmed
    std::size_t valueBegin = 0; // key lines: first non-blank after "=", or contentEnd
};

Line classify(std::string_view text, std::size_t begin, std::size_t parseBegin, std::size_t contentEnd, std::size_t end)
{
    Line line { begin, contentEnd, end, LineKind::Other, {}, contentEnd };
    const std::string_view content = text.substr(parseBegin, contentEnd - parseBegin);
    const std::string_view s = trim(content);
    if (s.empty() || s.front() == ';')
        return line;
    if (s.front() == '[') {
        // The last "]" closes the name, so names holding "]" survive a round trip.
        const auto close = s.rfind(']');
        if (close == std::string_view::npos)
            return line;
        line.kind = LineKind::Section;
        line.name = trim(s.substr(1, close - 1));
        return line;
    }
    const auto equals = content.find('=');
    if (equals == std::string_view::npos)
        return line;
    const std::string_view name = trim(content.substr(0, equals));
    if (name.empty())
        return line;
    line.kind = LineKind::Key;
    line.name = name;
    const auto valueOffset = content.find_first_not_of(kBlanks, equals + 1);
    line.valueBegin = valueOffset == std::string_view::npos ? contentEnd : parseBegin + valueOffset;
    return line;
}

std::vector<Line> splitLines(std::string_view text)
{
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t parseBegin = (begin == 0 && text.starts_with(kByteOrderMark)) ? kByteOrderMark.size() : begin;
        const auto newline = text.find('\n', parseBegin);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t contentEnd = newline == std::string_view::npos ? text.size() : newline;
        if (contentEnd > parseBegin && text[contentEnd - 1] == '\r')
            --contentEnd;
        lines.push_back(classify(text, begin, parseBegin, contentEnd, end));
        begin = end;
    }
    return lines;
}

// Lines [first, last) of the first section named section: the header is
// first - 1. Empty when the section is missing.
struct SectionRange {
    bool found = false;
    std::size_t first = 0;
    std::size_t last = 0;
};

SectionRange findSection(const std::vector<Line>& lines, std::string_view section)
{
    section = trim(section);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != LineKind::Section || !equalsIgnoringCase(lines[i].name, section))
            continue;
        std::size_t last = i + 1;
        while (last < lines.size() && lines[last].kind != LineKind::Section)
            ++last;
        return { true, i + 1, last };
    }
    return {};
}

const Line* findKey(const std::vector<Line>& lines, const SectionRange& range, std::string_view key)
{
    key = trim(key);
    for (std::size_t i = range.first; i < range.last; ++i) {
        if (lines[i].kind == LineKind::Key && equalsIgnoringCase(lines[i].name, key))
            return &lines[i];
    }
    return nullptr;
}

std::string_view unquote(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool holdsLineBreakOrNul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// New lines follow the file's own line ends.
std::string_view lineEndOf(std::string_view text)
{
    const auto newline = text.find('\n');
    if (newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r')
        return "\r\n";
    return "\n";
}

// The first bufferBytes - 1 characters: what a NUL-terminated buffer holds.
std::string fitToBuffer(std::string_view s, std::size_t bufferBytes)
{
    if (bufferBytes == 0)
        return {};
    return std::string(s.substr(0, bufferBytes - 1));
}

// A list of names in a buffer of bufferBytes: "a\0b\0\0", cut after
// bufferBytes - 2 characters when it does not fit.
std::vector<std::string> fitListToBuffer(std::vector<std::string> names, std::size_t bufferBytes)
{
    std::size_t listBytes = 1;
    for (const auto& name : names)
        listBytes += name.size() + 1;
    if (listBytes <= bufferBytes)
        return names;
    std::vector<std::string> cut;
    std::size_t room = bufferBytes < 2 ? 0 : bufferBytes - 2;
    for (auto& name : names) {
        if (room == 0)
            break;
        const std::size_t take = std::min(name.size(), room);
        name.resize(take);
        cut.push_back(std::move(name));
        room -= take;
        if (room > 0)
            --room; // the separating NUL
    }
    return cut;
}

std::string windowsPathToPosix(std::string_view path)
{
    std::string posix(path);
    std::replace(posix.begin(), posix.end(), '\\', '/');
    return posix;
}

enum class FileState { Read, Missing, Failed };

struct FileText {
    FileState state = FileState::Failed;
    std::string text;
};

FileText readWholeFile(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return { (errno == ENOENT || errno == ENOTDIR) ? FileState::Missing : FileState::Failed, {} };
    FileText result { FileState::Read, {} };
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0)
            return result;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return { FileState::Failed, {} };
        }
        result.text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Writes text to a fresh file next to target and renames it over target,
// so readers see either the old or the new contents, never a mix.
bool replaceFile(const std::filesystem::path& target, std::string_view text)
{
    static std::atomic<unsigned> sequence { 0 };
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string prefix = "." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + ".";

    std::filesystem::path temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temporary = folder / (prefix + std::to_string(sequence++));
        // 0666 lets the umask decide for a new file, as for any other file we create.
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST)
            return false;
    }
    if (!fd)
        return false;

    struct stat old { };
    bool ok = (::stat(target.c_str(), &old) != 0 || ::fchmod(fd.get(), old.st_mode & 07777) == 0)
        && sendAll(fd.get(), text) == text.size() && ::fsync(fd.get()) == 0;
    ok = (::close(fd.release()) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

// Serialises read-modify-write cycles within the process, so two threads
// writing different keys do not lose one of them.
std::mutex writeLock;

} // namespace

namespace ini {

std::optional<std::string> findValue(std::string_view text, std::string_view section, std::string_view key)
{
    const auto lines = splitLines(text);
    const auto range = findSection(lines, section);
    if (!range.found)
        return std::nullopt;
    const Line* line = findKey(lines, range, key);
    if (!line)
        return std::nullopt;
    const auto value = trim(text.substr(line->valueBegin, line->contentEnd - line->valueBegin));
    return std::string(unquote(value));
}

std::vector<std::string> keyNames(std::string_view text, std::string_view section)
{
    const auto lines = splitLines(text);
    const auto range = findSection(lines, section);
    std::vector<std::string> names;
    if (!range.found)
        return names;
    for (std::size_t i = range.first; i < range.last; ++i) {
        if (lines[i].kind == LineKind::Key)
            names.emplace_back(lines[i].name);
    }
    return names;
}

std::optional<std::string> withValue(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value)
{
    section = trim(section);
    key = trim(key);
    // Anything that would read back as a different line is refused.
    if (key.empty() || key.front() == ';' || key.front() == '[' || key.find('=') != std::string_view::npos
        || holdsLineBreakOrNul(section) || holdsLineBreakOrNul(key) || holdsLineBreakOrNul(value))
        return std::nullopt;

    const auto lines = splitLines(text);
    const auto range = findSection(lines, section);
    const std::string_view lineEnd = lineEndOf(text);
    std::string result;
    result.reserve(text.size() + section.size() + key.size() + value.size() + 8);

    if (!range.found) {
        result.append(text);
        if (!text.empty() && text.back() != '\n')
            result.append(lineEnd);
        result.append("[").append(section).append("]").append(lineEnd);
        result.append(key).append("=").append(value).append(lineEnd);
        return result;
    }

    if (const Line* line = findKey(lines, range, key)) {
        result.append(text.substr(0, line->valueBegin));
        result.append(value);
        result.append(text.substr(line->contentEnd));
        return result;
    }

    // A new key goes after the section's last key, so comments and blank
    // lines that close the section stay below it.
    std::size_t after = range.first - 1;
    for (std::size_t i = range.first; i < range.last; ++i) {
        if (lines[i].kind == LineKind::Key)
            after = i;
    }
    const Line& anchor = lines[after];
    // The last line of a file without a final LF (a lone CR ends no line: the
    // new key would join it and read back as part of its value).
    if (text[anchor.end - 1] != '\n') {
        result.append(text.substr(0, anchor.end));
        result.append(lineEnd).append(key).append("=").append(value);
        result.append(text.substr(anchor.end));
    } else {
        result.append(text.substr(0, anchor.end));
        result.append(key).append("=").append(value).append(lineEnd);
        result.append(text.substr(anchor.end));
    }
    return result;
}

} // namespace ini

IniFile::IniFile(std::string_view path)
    : path_(windowsPathToPosix(path))
{
}

std::string IniFile::readString(
    std::string_view section, std::string_view key, std::string_view defaultValue, std::size_t bufferBytes) const
{
    const FileText file = readWholeFile(path_);
    if (file.state == FileState::Read) {
        if (auto value = ini::findValue(file.text, section, key))
            return fitToBuffer(*value, bufferBytes);
    }
    const auto lastKept = defaultValue.find_last_not_of(" \t");
    return fitToBuffer(
        lastKept == std::string_view::npos ? std::string_view {} : defaultValue.substr(0, lastKept + 1), bufferBytes);
}

std::string IniFile::readStringOr(
    std::string_view section, std::string_view key, std::string_view fallback, std::size_t bufferBytes) const
{
    std::string value = readString(section, key, {}, bufferBytes);
    return value.empty() ? std::string(fallback) : value;
}

std::vector<std::string> IniFile::keyNames(std::string_view section, std::size_t bufferBytes) const
{
    const FileText file = readWholeFile(path_);
    if (file.state != FileState::Read)
        return {};
    return fitListToBuffer(ini::keyNames(file.text, section), bufferBytes);
}

bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) const
{
    std::lock_guard lock(writeLock);

    // Replacing a symbolic link's target keeps the link.
    std::filesystem::path target = path_;
    std::error_code error;
    if (std::filesystem::is_symlink(path_, error)) {
        auto resolved = std::filesystem::canonical(path_, error);
        if (!error)
            target = std::move(resolved);
    }

    const FileText file = readWholeFile(target);
    // A file that exists but cannot be read must not be replaced by one key.
    if (file.state == FileState::Failed)
        return false;
    const auto updated = ini::withValue(file.text, section, key, value);
    if (!updated)
        return false;
    if (file.state == FileState::Read && *updated == file.text)
        return true;
    return replaceFile(target, *updated);
}

} // namespace platform
