/*
 * Table-driven checks that IniFile reads, lists and writes INI files the way the test name says
 * the private profile functions do. Each case writes its file into a fresh scratch folder, builds
 * an IniFile on that path and runs one operation; writes are then compared byte for byte and read
 * back. Separate tests cover refused writes leaving the file untouched, writes through a symlink
 * keeping the target and its mode, failures on a directory or under a missing folder, paths with
 * backslashes, and concurrent writers on one file.
 */
#include "platform/IniFile.h"

#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using sentrel::testing::readFile;
using sentrel::testing::ScratchFolder;
using sentrel::testing::writeFile;

// Holds a comment line, blanks around a name and value, double, single and unmatched quotes, a
// line without '=', a commented key and a repeated key in other case, then a second section with
// the same key.
constexpr std::string_view kUserFile = "; written by hand\n"
                                       "[Configurations]\n"
                                       "USERNAME=alice\n"
                                       "  PASSWORD = \"s3cret\"  \n"
                                       "EMPTY=\n"
                                       "BLANKS=   two  words \t\n"
                                       "SINGLE='quoted'\n"
                                       "HALF=\"open\n"
                                       "no equals sign here\n"
                                       ";COMMENTED=1\n"
                                       "Username=second\n"
                                       "\n"
                                       "[Other]\n"
                                       "USERNAME=bob\n";

// CRLF line ends, a line without '=' inside section A and a blank line before [B]; the write cases
// expect all of them kept byte for byte.
constexpr std::string_view kCrlfFile = "; top\r\n[A]\r\nx = 1\r\nweird line\r\ny=2\r\n\r\n[B]\r\nx=3\r\n";
// Names three, two and one character long, which the key-list buffer cases count against.
constexpr std::string_view kListFile = "[A]\nabc=1\nde=2\nf=3\n";
// Starts with the UTF-8 byte order mark, which must neither hide the first header nor be lost when
// writing.
constexpr std::string_view kBomFile = "\xEF\xBB\xBF[A]\nx=1\n";

enum class Op { Read, ReadOr, Keys, Write };

struct Case {
    const char* what;
    Op op;
    std::optional<std::string_view> file; // nullopt: no file at all
    std::string_view section;
    std::string_view key;
    std::string_view argument; // default, fallback or value to write
    // Size of the caller's buffer including its terminator; Write cases ignore it.
    std::size_t bufferBytes;
    std::string_view expected; // Keys: names joined by "|"; Write: the whole file afterwards
};

// Buffer traces: a value keeps at most bufferBytes - 1 characters, so "alice" fits in 6 and
// becomes "alic" at 5. For key lists one byte is kept for the final terminator and each name takes
// its length plus one: at 10, abc, de and f need 4 + 3 + 2 of the 9 left; at 7, abc takes 4 of 6
// and only "d" fits in the last 2; at 2, nothing fits.
const Case kCases[] = {
    // Missing things give the default; present-but-empty does not.
    { "missing file", Op::Read, std::nullopt, "Configurations", "USERNAME", "dflt", 250, "dflt" },
    { "missing section", Op::Read, kUserFile, "Nowhere", "USERNAME", "dflt", 250, "dflt" },
    { "missing key", Op::Read, kUserFile, "Configurations", "NOPE", "dflt", 250, "dflt" },
    { "default loses trailing blanks", Op::Read, kUserFile, "Configurations", "NOPE", " dflt \t ", 250, " dflt" },
    { "empty value is not the default", Op::Read, kUserFile, "Configurations", "EMPTY", "dflt", 250, "" },
    { "empty value keeps the fallback", Op::ReadOr, kUserFile, "Configurations", "EMPTY", "2134", 250, "2134" },
    { "missing key keeps the fallback", Op::ReadOr, kUserFile, "Configurations", "NOPE", "2134", 250, "2134" },
    { "value replaces the fallback", Op::ReadOr, kUserFile, "Configurations", "USERNAME", "2134", 250, "alice" },
    { "key before any section", Op::Read, "k=top\n[A]\nk=in\n", "", "k", "dflt", 250, "dflt" },
    { "line without = is no key", Op::Read, kUserFile, "Configurations", "no equals sign here", "dflt", 250, "dflt" },
    { "commented key", Op::Read, kUserFile, "Configurations", "COMMENTED", "dflt", 250, "dflt" },
    // Names ignore case; the first of repeated keys wins.
    { "case-insensitive names", Op::Read, kUserFile, "configurations", "username", "", 250, "alice" },
    { "same key in another section", Op::Read, kUserFile, "OTHER", "Username", "", 250, "bob" },
    // Blanks and quotes.
    { "blanks and double quotes", Op::Read, kUserFile, "Configurations", "password", "", 250, "s3cret" },
    { "inner blanks stay", Op::Read, kUserFile, "Configurations", "BLANKS", "", 250, "two  words" },
    { "single quotes", Op::Read, kUserFile, "Configurations", "SINGLE", "", 250, "quoted" },
    { "unmatched quote stays", Op::Read, kUserFile, "Configurations", "HALF", "", 250, "\"open" },
    { "CRLF line ends", Op::Read, kCrlfFile, "B", "x", "", 250, "3" },
    { "byte order mark", Op::Read, kBomFile, "A", "x", "", 250, "1" },
    // Buffer sizes: at most bufferBytes - 1 characters.
    { "value fits exactly", Op::Read, kUserFile, "Configurations", "USERNAME", "", 6, "alice" },
    { "value cut", Op::Read, kUserFile, "Configurations", "USERNAME", "", 5, "alic" },
    { "one-byte buffer", Op::Read, kUserFile, "Configurations", "USERNAME", "", 1, "" },
    { "zero-byte buffer", Op::Read, kUserFile, "Configurations", "USERNAME", "dflt", 0, "" },
    { "default cut", Op::Read, kUserFile, "Configurations", "NOPE", "fallback", 4, "fal" },
    { "cut value is empty, fallback wins", Op::ReadOr, kUserFile, "Configurations", "USERNAME", "fb", 1, "fb" },
    // Key listing: file order, repeated names included, Windows buffer rule.
    { "key order", Op::Keys, kUserFile, "Configurations", "", "", 1024,
        "USERNAME|PASSWORD|EMPTY|BLANKS|SINGLE|HALF|Username" },
    { "keys of a missing section", Op::Keys, kUserFile, "Nowhere", "", "", 1024, "" },
    { "keys of a missing file", Op::Keys, std::nullopt, "A", "", "", 1024, "" },
    { "list fits exactly", Op::Keys, kListFile, "A", "", "", 10, "abc|de|f" },
    { "list cut after a separator", Op::Keys, kListFile, "A", "", "", 9, "abc|de" },
    { "list cut inside a name", Op::Keys, kListFile, "A", "", "", 7, "abc|d" },
    { "list cut in the first name", Op::Keys, kListFile, "A", "", "", 3, "a" },
    { "list with no room", Op::Keys, kListFile, "A", "", "", 2, "" },
    // Writing keeps every other byte.
    { "rewrite one key in place", Op::Write, kCrlfFile, "a", "X", "9", 0,
        "; top\r\n[A]\r\nx = 9\r\nweird line\r\ny=2\r\n\r\n[B]\r\nx=3\r\n" },
    { "add a key after the section's last key", Op::Write, kCrlfFile, "A", "z", "5", 0,
        "; top\r\n[A]\r\nx = 1\r\nweird line\r\ny=2\r\nz=5\r\n\r\n[B]\r\nx=3\r\n" },
    { "add a section at the end", Op::Write, kCrlfFile, "C", "k", "v", 0,
        "; top\r\n[A]\r\nx = 1\r\nweird line\r\ny=2\r\n\r\n[B]\r\nx=3\r\n[C]\r\nk=v\r\n" },
    { "create a missing file", Op::Write, std::nullopt, "Configurations", "REGISTERED", "1", 0,
        "[Configurations]\nREGISTERED=1\n" },
    { "add a key to a file without final line end", Op::Write, "[A]\nx=1", "A", "y", "2", 0, "[A]\nx=1\ny=2" },
    { "add a key after a last line ending in a lone CR", Op::Write, "[A]\nx=1\r", "A", "y", "2", 0, "[A]\nx=1\r\ny=2" },
    { "add a key to a last section header ending in a lone CR", Op::Write, "[A]\r", "A", "y", "2", 0, "[A]\r\ny=2" },
    { "add a section to a file without final line end", Op::Write, "[A]\nx=1", "B", "k", "v", 0,
        "[A]\nx=1\n[B]\nk=v\n" },
    { "add a key to a section without keys", Op::Write, "[A]\n; note\n[B]\n", "A", "k", "v", 0,
        "[A]\nk=v\n; note\n[B]\n" },
    { "byte order mark kept", Op::Write, kBomFile, "A", "x", "2", 0, "\xEF\xBB\xBF[A]\nx=2\n" },
    { "first of repeated keys rewritten", Op::Write, "[A]\nx=1\nX=2\n", "A", "x", "3", 0, "[A]\nx=3\nX=2\n" },
    { "first of repeated sections written", Op::Write, "[A]\nx=1\n[B]\n[a]\ny=1\n", "A", "y", "2", 0,
        "[A]\nx=1\ny=2\n[B]\n[a]\ny=1\n" },
    { "empty value written", Op::Write, "[A]\nx=1\n", "A", "x", "", 0, "[A]\nx=\n" },
};

// Joins with '|' so a whole key list compares as one string; an empty list gives "", which the
// missing-section and no-room cases expect.
std::string joined(const std::vector<std::string>& names)
{
    std::string result;
    for (const auto& name : names)
        result += (result.empty() ? "" : "|") + name;
    return result;
}

TEST(IniFile, BehavesLikeThePrivateProfileFunctions)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new folder per case keeps one case's write from reaching the next; cases with no file
        // leave the path absent.
        ScratchFolder folder;
        const auto path = folder / "config.ini";
        if (c.file)
            writeFile(path, *c.file);
        const IniFile ini(path.string());

        switch (c.op) {
        case Op::Read:
            EXPECT_EQ(ini.readString(c.section, c.key, c.argument, c.bufferBytes), c.expected);
            break;
        case Op::ReadOr:
            EXPECT_EQ(ini.readStringOr(c.section, c.key, c.argument, c.bufferBytes), c.expected);
            break;
        case Op::Keys:
            EXPECT_EQ(joined(ini.keyNames(c.section, c.bufferBytes)), c.expected);
            break;
        case Op::Write:
            // ASSERT stops the whole test at the first write that fails, since the file checks
            // after it would be meaningless.
            ASSERT_TRUE(ini.writeString(c.section, c.key, c.argument));
            EXPECT_EQ(readFile(path), c.expected);
            // Reading back with a large buffer and the default "unread" shows the reader finds
            // what was written; for the empty-value case the result must be "" and not the
            // default.
            EXPECT_EQ(ini.readString(c.section, c.key, "unread", 1024), c.argument);
            break;
        }
    }
}

TEST(IniFile, WriteRefusesWhatWouldNotReadBackAndLeavesTheFile)
{
    struct Refused {
        std::string_view section, key, value;
    };
    // Each entry either has an empty or blank key, a key with '=' or starting with ';' or '[', a
    // line break in section, key or value, or a NUL inside the value.
    const Refused kRefused[] = {
        { "A", "", "v" },
        { "A", "  ", "v" },
        { "A", "k=x", "v" },
        { "A", ";k", "v" },
        { "A", "[k", "v" },
        { "A", "k\n", "v" },
        { "A", "k", "a\nb" },
        { "A", "k", "a\rb" },
        { "A\r\n[B", "k", "v" },
        { "A", "k", std::string_view("a\0b", 3) },
    };
    ScratchFolder folder;
    const auto path = folder / "config.ini";
    const std::string original = "[A]\nk=1\n";
    writeFile(path, original);
    const IniFile ini(path.string());
    for (const auto& r : kRefused) {
        EXPECT_FALSE(ini.writeString(r.section, r.key, r.value)) << r.section << "/" << r.key << "/" << r.value;
        // The file is compared after every refused call, so a partial write by any single one of
        // them is caught.
        EXPECT_EQ(readFile(path), original);
    }
}

TEST(IniFile, WriteReplacesTheWholeFileKeepingModeAndLinks)
{
    ScratchFolder folder;
    const auto real = folder / "real.ini";
    const auto link = folder / "link.ini";
    writeFile(real, "[A]\nx=1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_symlink("real.ini", link);

    // Writing through the link: the link must stay a link, the target gets the new content and
    // keeps mode 0640, and the folder must hold only the two original names.
    ASSERT_TRUE(IniFile(link.string()).writeString("A", "x", "2"));

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(real), "[A]\nx=2\n");
    struct stat info { };
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits that
    // st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "link.ini", "real.ini" }));
}

TEST(IniFile, WriteFailsWhereNoFileCanBeReadOrMade)
{
    ScratchFolder folder;
    std::filesystem::create_directory(folder / "adir");
    // A directory where the file should be and a path under a missing folder both fail; the checks
    // after each show nothing was replaced or created.
    EXPECT_FALSE(IniFile((folder / "adir").string()).writeString("A", "k", "v"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "adir"));
    EXPECT_FALSE(IniFile((folder / "missing" / "c.ini").string()).writeString("A", "k", "v"));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(IniFile, PathsWithWindowsSeparatorsWork)
{
    ScratchFolder folder;
    writeFile(folder / "core.ini", "[SentrelCore]\nRTSP_PORT=554\n");
    std::string windowsPath = (folder / "core.ini").string();
    // On POSIX a backslash is an ordinary filename character, so this read only finds the file if
    // IniFile treats '\' as a separator.
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    EXPECT_EQ(IniFile(windowsPath).readString("SentrelCore", "RTSP_PORT", "2134", 250), "554");
}

TEST(IniFile, WritesFromManyThreadsKeepEveryKey)
{
    ScratchFolder folder;
    const auto path = folder / "config.ini";
    // Eight threads each write 20 distinct keys through their own IniFile on one path that starts
    // absent; 160 listed names afterwards means no write lost another's keys.
    constexpr int kThreads = 8, kKeysEach = 20;
    {
        // jthreads join when this block ends, so every write has finished before the names are
        // counted.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                const IniFile ini(path.string());
                for (int k = 0; k < kKeysEach; ++k)
                    EXPECT_TRUE(ini.writeString("Configurations", "K" + std::to_string(t * kKeysEach + k), "v"));
            });
        }
    }
    // A 65536-byte buffer is large enough for 160 names of at most four characters, so the list is
    // never cut.
    EXPECT_EQ(IniFile(path.string()).keyNames("Configurations", 1 << 16).size(),
        static_cast<std::size_t>(kThreads * kKeysEach));
}

} // namespace
} // namespace platform
