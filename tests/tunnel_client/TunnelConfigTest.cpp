/*
 * Checks the three ways a TunnelConfig gets its values: seven positional command-line words, one
 * line of dash options, and the first line of a file, plus the conversion of the buffer size to
 * bytes. Most cases start from a default TunnelConfig or from one filled by kSevenWords, so each
 * expectation reads as a change from that start. Numbers are expected to convert like atoi,
 * reading leading digits and ignoring the rest, but to stop at the int limits instead of wrapping.
 */
#include "tunnel_client/TunnelConfig.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "tests/support/ScratchFolder.h"

namespace tunnel {
namespace {

// The positional words in the order the usage line lists them: internalHost, internalPort,
// relayHost, relayPort, serial, logLevel, bufferSizeKiB.
const std::vector<std::string> kSevenWords = { "localhost", "62000", "relay.example", "5000", "SER123", "3", "64" };

TEST(TunnelConfigCommandLine, SevenWordsAreTakenAndPrinted)
{
    TunnelConfig config;
    EXPECT_EQ(applyCommandLine(config, kSevenWords), CommandLineResult::Applied);
    EXPECT_EQ(config.internalHost, "localhost");
    EXPECT_EQ(config.internalPort, 62000);
    EXPECT_EQ(config.relayHost, "relay.example");
    EXPECT_EQ(config.relayPort, 5000);
    EXPECT_EQ(config.serial, "SER123");
    EXPECT_EQ(config.logLevel, 3);
    EXPECT_EQ(config.bufferSizeKiB, 64);
    // The report labels differ from the field names: relayHost prints as lLServer, relayPort as
    // externalPort, serial as Camera Serial and bufferSizeKiB as Buffer Size.
    EXPECT_EQ(commandLineReport(config),
        "\n internalServer:localhost\n internalPort:62000\n lLServer:relay.example"
        "\n externalPort:5000\n Camera Serial:SER123\n logLevel:3\n Buffer Size:64");
}

TEST(TunnelConfigCommandLine, ShortCommandLinesKeepTheDefaults)
{
    // count runs from 0 to 6, so all seven words never appear here; 0 or 1 word gives Ignored and
    // 2 to 6 give Refused, and in both cases no field changes from its default (ports 65535, empty
    // host and serial, 1 KiB buffer).
    for (std::size_t count = 0; count < kSevenWords.size(); ++count) {
        TunnelConfig config;
        const std::vector<std::string> words(kSevenWords.begin(), kSevenWords.begin() + count);
        const auto expected = count <= 1 ? CommandLineResult::Ignored : CommandLineResult::Refused;
        EXPECT_EQ(applyCommandLine(config, words), expected) << count << " words";
        EXPECT_EQ(config.internalPort, 65535) << count << " words";
        EXPECT_EQ(config.relayPort, 65535) << count << " words";
        EXPECT_TRUE(config.internalHost.empty()) << count << " words";
        EXPECT_TRUE(config.serial.empty()) << count << " words";
        EXPECT_EQ(config.bufferSizeKiB, 1) << count << " words";
    }
    // The usage text must name the seven words in the same positional order applyCommandLine reads
    // them.
    EXPECT_NE(usageLine("kivo").find("internalHost internalPort relayHost relayPort serial logLevel bufferSizeKiB"),
        std::string::npos);
}

TEST(TunnelConfigCommandLine, NumbersConvertLikeAtoi)
{
    TunnelConfig config;
    // Traced: "80x" stops at the x and gives 80, "junk" has no digits and gives 0, "-2" keeps its
    // sign, and "8 KiB" stops at the space and gives 8.
    applyCommandLine(config, std::vector<std::string> { "h", "80x", "r", "junk", "s", "-2", "8 KiB" });
    EXPECT_EQ(config.internalPort, 80);
    EXPECT_EQ(config.relayPort, 0);
    EXPECT_EQ(config.logLevel, -2);
    EXPECT_EQ(config.bufferSizeKiB, 8);

    // Beyond the int range: held at the limit, not wrapped to 1.
    applyCommandLine(config, std::vector<std::string> { "h", "1", "r", "2", "s", "4294967297", "4294967297" });
    EXPECT_EQ(config.logLevel, INT_MAX);
    EXPECT_EQ(config.bufferSizeKiB, INT_MAX);
    // Although bufferSizeKiB is INT_MAX, bufferBytes caps it at kMaxBufferKiB before multiplying
    // by 1024.
    EXPECT_EQ(bufferBytes(config), kMaxBufferKiB * 1024);
}

TEST(TunnelConfigFile, LinesApplyOrAreRejectedWhole)
{
    struct Case {
        const char* line;
        bool valid;
        TunnelConfig expected;
    };
    TunnelConfig base;
    applyCommandLine(base, kSevenWords);
    // Copies base and applies only the given change, so each expected config lists just the fields
    // a line alters.
    auto with = [&](auto change) {
        TunnelConfig c = base;
        change(c);
        return c;
    };
    // A line with an unknown option or an option missing its value is rejected as a whole and
    // leaves every field as in base, even when an earlier option was valid, as in "-l 4 -x 1"; a
    // lone "-" after -s is taken as a value.
    const Case cases[] = {
        { "-h localhost -p 62000 -H relay -P 5000 -s 123 -l 3 -b 64", true, with([](TunnelConfig& c) {
             c.relayHost = "relay";
             c.serial = "123";
         }) },
        { "-l 4 -b 8", true, with([](TunnelConfig& c) {
             c.logLevel = 4;
             c.bufferSizeKiB = 8;
         }) },
        // A value is split at spaces only: host names keep their dashes.
        { "-H my-relay-1 -s A-B", true, with([](TunnelConfig& c) {
             c.relayHost = "my-relay-1";
             c.serial = "A-B";
         }) },
        // An option is judged by its first letter.
        { "--port 81", true, with([](TunnelConfig& c) { c.internalPort = 81; }) },
        // The line end is not part of the last value.
        { "-s XYZ\r\n", true, with([](TunnelConfig& c) { c.serial = "XYZ"; }) },
        { "", true, base },
        { "   ", true, base },
        { "-x 1", false, base },
        { "-l 4 -x 1", false, base },
        { "-l", false, base },
        { "-l 4 -b", false, base },
        { "-s -", true, with([](TunnelConfig& c) { c.serial = "-"; }) },
        // Numbers beyond the int range are held at its limit, not wrapped
        // (4294967297 would otherwise read as 1).
        { "-b 4294967297 -l -4294967297", true, with([](TunnelConfig& c) {
             c.bufferSizeKiB = INT_MAX;
             c.logLevel = INT_MIN;
         }) },
    };
    for (const auto& c : cases) {
        // Each line starts from a fresh copy of base, so a rejected line that changed any field
        // would fail the field-by-field comparison below.
        TunnelConfig config = base;
        EXPECT_EQ(applyConfigLine(config, c.line), c.valid) << c.line;
        EXPECT_EQ(config.internalHost, c.expected.internalHost) << c.line;
        EXPECT_EQ(config.internalPort, c.expected.internalPort) << c.line;
        EXPECT_EQ(config.relayHost, c.expected.relayHost) << c.line;
        EXPECT_EQ(config.relayPort, c.expected.relayPort) << c.line;
        EXPECT_EQ(config.serial, c.expected.serial) << c.line;
        EXPECT_EQ(config.logLevel, c.expected.logLevel) << c.line;
        EXPECT_EQ(config.bufferSizeKiB, c.expected.bufferSizeKiB) << c.line;
    }
}

TEST(TunnelConfigFile, OnlyTheFirstLineUpTo255CharactersCounts)
{
    sentrel::testing::ScratchFolder folder;
    TunnelConfig config;
    // A missing file is not an error: the call succeeds and serial keeps its empty default.
    EXPECT_TRUE(applyConfigFile(config, folder / "missing.txt"));
    EXPECT_EQ(config.serial, "");

    // The second line would be rejected on its own; it is never read, so the call still succeeds.
    sentrel::testing::writeFile(folder / "config.txt", "-s FIRST\n-x 1\n");
    EXPECT_TRUE(applyConfigFile(config, folder / "config.txt"));
    EXPECT_EQ(config.serial, "FIRST");

    // The 256th character and everything after it are not read.
    const std::string longLine = "-s " + std::string(252, 'A') + "BCD -x 1";
    // "-s " is 3 characters and the A run is 252, so the first 255 characters end exactly before
    // the B; serial becomes the A run and "-x 1" is never seen.
    sentrel::testing::writeFile(folder / "config.txt", longLine);
    EXPECT_TRUE(applyConfigFile(config, folder / "config.txt"));
    EXPECT_EQ(config.serial, std::string(252, 'A'));
}

TEST(TunnelConfigBuffer, BytesStayWithinSaneBounds)
{
    // Each pair maps bufferSizeKiB to expected bytes: sizes below 1 KiB, such as 0 and -5, become
    // 1024, and 4'000'000 is capped at kMaxBufferKiB * 1024.
    const std::pair<int, int> cases[]
        = { { 1, 1024 }, { 64, 65536 }, { 8, 8192 }, { 0, 1024 }, { -5, 1024 }, { 4'000'000, kMaxBufferKiB * 1024 } };
    for (auto [kib, bytes] : cases) {
        TunnelConfig config;
        config.bufferSizeKiB = kib;
        EXPECT_EQ(bufferBytes(config), bytes) << kib;
    }
}

} // namespace
} // namespace tunnel
