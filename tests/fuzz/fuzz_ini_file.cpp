// Private-profile files: arbitrary file contents read through IniFile (a
// value, the key names of a section, each with a buffer size taken from the
// input), then one key written and read back.
//
// Input: two bytes of buffer sizes, then three lines naming the section,
// the key and the value, then the file's contents.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/IniFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/ScratchFolder.h"

namespace {

// Returns the text up to the next newline and moves rest past it; with no newline left it takes
// everything, so lines missing from a short input come out empty.
std::string_view nextLine(std::string_view& rest)
{
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

// "  a b\t" becomes "a b"; all-blank input gives an empty view.
std::string_view trimmed(std::string_view s)
{
    constexpr std::string_view kBlanks = " \t\r\v\f";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// What a stored value reads back as: blanks around it dropped, then one
// matching pair of quotes.
std::string_view readBackForm(std::string_view value)
{
    value = trimmed(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Folds only ASCII letters; every other byte must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One scratch folder serves every run, and each run overwrites fuzz.ini in it.
    static const sentrel::testing::ScratchFolder folder;
    if (size < 2)
        return 0;
    const std::size_t valueBufferBytes = data[0];
    // The value buffer ranges over 0..255 bytes and the list buffer over 0..1020 in steps of four,
    // so byte 7 gives 28.
    const std::size_t listBufferBytes = std::size_t { data[1] } * 4;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string_view section = nextLine(rest);
    const std::string_view key = nextLine(rest);
    const std::string_view value = nextLine(rest);
    const std::string_view text = rest;

    const auto path = folder / "fuzz.ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const platform::IniFile file(path.string());

    // The check below expects "default", so the default's trailing blank must be dropped on
    // return.
    const std::string read = file.readString(section, key, "default ", valueBufferBytes);
    // One byte is held back for a terminator: a buffer of 5 returns at most 4 characters, and a
    // buffer of 0 returns nothing.
    FUZZ_CHECK(valueBufferBytes == 0 ? read.empty() : read.size() < valueBufferBytes);
    const auto found = platform::ini::findValue(text, section, key);
    const std::string expected = found ? *found : std::string("default");
    // The read must equal the parser's own answer cut to the buffer minus one, so "hello" with a
    // buffer of 3 reads "he".
    FUZZ_CHECK(read == expected.substr(0, valueBufferBytes == 0 ? 0 : valueBufferBytes - 1));

    const auto names = file.keyNames(section, listBufferBytes);
    const auto allNames = platform::ini::keyNames(text, section);
    // The size of the names packed with a NUL after each, plus a final NUL: "a" and "bc" take
    // 1+2+3 = 6 bytes.
    std::size_t listBytes = 1;
    for (const auto& name : names)
        listBytes += name.size() + 1;
    FUZZ_CHECK(names.size() <= allNames.size());
    // Only a cut or differing list must fit the buffer, taken as at least 2 bytes; a complete list
    // may be any size.
    if (names.size() < allNames.size() || names != allNames)
        FUZZ_CHECK(listBytes <= std::max<std::size_t>(listBufferBytes, 2));
    for (const auto& name : allNames)
        FUZZ_CHECK(platform::ini::findValue(text, section, name).has_value());

    // After a write, the key reads back as the value unquoted, and its trimmed name is present in
    // the section without regard to case.
    if (file.writeString(section, key, value)) {
        const auto stored = file.readString(section, key, "", 1 << 20);
        FUZZ_CHECK(stored == readBackForm(value));
        const auto namesAfter = platform::ini::keyNames(fileText(path), section);
        FUZZ_CHECK(std::any_of(namesAfter.begin(), namesAfter.end(),
            [&](const std::string& n) { return equalsIgnoringCase(n, trimmed(key)); }));
    } else {
        // A failed write must leave the file byte for byte as it was.
        FUZZ_CHECK(fileText(path) == text);
    }
    return 0;
}
