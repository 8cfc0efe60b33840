#pragma once
// Private-profile ("ini") files, read and written the way the program's
// original platform does it:
//
//   [Section]
//   ; comment
//   KEY=value
//
// - Section and key names compare case-insensitively (ASCII); blanks around
//   names, around "=" and around values do not count. A value wrapped in a
//   matching pair of double or single quotes loses them when read.
// - Lines starting with ';' are comments; a line without "=" inside a section
//   and a line before the first section hold no key. CRLF line ends and a
//   UTF-8 byte order mark are accepted.
// - Only the first section of a name is seen, and in it the first line of a
//   key (writes change that same line).
// - Writing keeps every other line byte for byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One ini file, named by its path. Holds no contents: every call reads the
// file again, because other processes (or the user) may change it between
// calls. Any thread; writes within the process are serialised.
class IniFile {
public:
    // Windows-style "\" separators in the path are taken as "/".
    explicit IniFile(std::string_view path);

    const std::filesystem::path& path() const noexcept { return path_; }

    // What a buffer of bufferBytes bytes would receive: the value of key in
    // section, or defaultValue (trailing blanks dropped) when the file, the
    // section or the key is missing; in either case at most bufferBytes - 1
    // characters (none for a buffer of 0 bytes). A key with an empty value
    // reads as empty, not as the default.
    std::string readString(
        std::string_view section, std::string_view key, std::string_view defaultValue, std::size_t bufferBytes) const;

    // readString() with an empty default, but a missing or empty value gives
    // fallback: for settings that keep their built-in value unless the file
    // sets one.
    std::string readStringOr(
        std::string_view section, std::string_view key, std::string_view fallback, std::size_t bufferBytes) const;

    // The key names of section in file order (repeated names included), as
    // a list of bufferBytes bytes would hold them: names, each followed by a
    // NUL, and a final NUL. When that does not fit, the list is cut after
    // bufferBytes - 2 characters, so the last name may come out cut.
    std::vector<std::string> keyNames(std::string_view section, std::size_t bufferBytes) const;

    // Sets key in section to value: the key's line is changed in place, a
    // missing key is added after the last key of its section, a missing
    // section is added at the end, a missing file is created. The new
    // contents go to a temporary file in the same folder that then replaces
    // the old one, so the file is never left half written. False when the
    // file cannot be read or written, or when the names or the value cannot
    // be stored (line breaks, an empty key, "=" in a key, "]" in a section).
    bool writeString(std::string_view section, std::string_view key, std::string_view value) const;

private:
    std::filesystem::path path_;
};

// The rules on the text of a file, without the disk.
namespace ini {

// The value of key in section with its blanks and quotes removed, or nullopt
// when the section or key is missing.
std::optional<std::string> findValue(std::string_view text, std::string_view section, std::string_view key);

// The key names of section in file order, repeated names included; empty
// when the section is missing.
std::vector<std::string> keyNames(std::string_view text, std::string_view section);

// text with key in section set to value (see IniFile::writeString), or
// nullopt when the names or the value cannot be stored.
std::optional<std::string> withValue(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value);

} // namespace ini
} // namespace platform
