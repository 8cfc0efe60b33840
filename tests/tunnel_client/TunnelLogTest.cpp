/*
 * Checks the text formatLogLine builds from a broken-down time and TunnelLog's file handling. A
 * line is a ctime-style date, a tab, an optional "name: ", the message, an optional " text", then
 * a space followed by the number or by nothing, then a newline. TunnelLog::open takes a folder and
 * a level, replaces any earlier LOG.txt, writes only calls at or below its level, and keeps
 * working when the folder cannot be used.
 */
#include "tunnel_client/TunnelLog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/ScratchFolder.h"

namespace tunnel {
namespace {

// Month 11 is December because tm_mon counts from 0, and tm_year counts from 1900; the
// expectations pair tm_wday 1 with Mon and 4 with Thu.
std::tm exampleTime()
{
    std::tm time {};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 7;
    time.tm_wday = 1;
    time.tm_hour = 3;
    time.tm_min = 40;
    time.tm_sec = 22;
    return time;
}

TEST(TunnelLogLine, MatchesTheFixedExample)
{
    EXPECT_EQ(formatLogLine(exampleTime(), "Failed establishing control connection to LL on", "relay", "123", 5000),
        "Mon Dec  7 03:40:22 2026\t123: Failed establishing control connection to LL on relay 5000\n");
}

TEST(TunnelLogLine, OptionalPartsAreLeftOutOneByOne)
{
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::string_view> name;
        long long number;
        const char* tail;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, kNoNumber, "Ping failed \n" },
        { std::nullopt, "SER", kNoNumber, "SER: Ping failed \n" },
        { "host", std::nullopt, kNoNumber, "Ping failed host \n" },
        { std::nullopt, std::nullopt, 0, "Ping failed 0\n" },
        { std::nullopt, "SER", 104, "SER: Ping failed 104\n" },
        // Given but empty still takes its place.
        { "", std::nullopt, kNoNumber, "Ping failed  \n" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(exampleTime(), "Ping failed", c.text, c.name, c.number),
            std::string("Mon Dec  7 03:40:22 2026\t") + c.tail);
    }
    // A one-digit day is padded to width two (" 7"), so a two-digit day fills that slot with no
    // extra space.
    std::tm twoDigitDay = exampleTime();
    twoDigitDay.tm_mday = 17;
    twoDigitDay.tm_wday = 4;
    EXPECT_EQ(formatLogLine(twoDigitDay, "x", std::nullopt, std::nullopt, kNoNumber), "Thu Dec 17 03:40:22 2026\tx \n");
}

TEST(TunnelLogFile, WritesOnlyLevelsUpToTheConfiguredOne)
{
    sentrel::testing::ScratchFolder folder;
    std::filesystem::create_directory(folder / "log_");
    // The leftover line shows that opening the log replaces an earlier LOG.txt instead of
    // appending to it.
    sentrel::testing::writeFile(folder / "log_" / "LOG.txt", "left over from the last run\n");
    {
        // With level 2 the calls at levels 3 and 4 are dropped and those at 1 and 2 are written;
        // the inner block ends the log's lifetime before the file is read.
        TunnelLog log = TunnelLog::open(folder / "log_", 2);
        ASSERT_TRUE(log.isOpen());
        log.log(3, "Connected to LL on data", "relay", "SER", 7000);
        log.log(2, "Ping failed", std::nullopt, "SER");
        log.log(1, "Error on select", std::nullopt, "SER", 9);
        log.log(4, "Connection closed by peer");
    }
    const std::string written = sentrel::testing::readFile(folder / "log_" / "LOG.txt");
    EXPECT_EQ(written.find("left over"), std::string::npos);
    EXPECT_EQ(written.find("Connected to LL on data"), std::string::npos);
    EXPECT_EQ(written.find("Connection closed by peer"), std::string::npos);
    const auto ping = written.find("\tSER: Ping failed \n");
    const auto select = written.find("\tSER: Error on select 9\n");
    EXPECT_NE(ping, std::string::npos) << written;
    EXPECT_NE(select, std::string::npos) << written;
    EXPECT_LT(ping, select);
    // Exactly two newlines means only the two kept lines were written, in the order of the calls.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

TEST(TunnelLogFile, LevelZeroWritesNothingAndAMissingFolderIsHarmless)
{
    sentrel::testing::ScratchFolder folder;
    // Level 0 is below every call's level, so the file is expected to read as empty.
    TunnelLog quiet = TunnelLog::open(folder / "log_", 0);
    quiet.log(1, "Error on select", std::nullopt, "SER", 9);
    EXPECT_EQ(sentrel::testing::readFile(folder / "log_" / "LOG.txt"), "");

    // A folder that does not exist gives an unopened log, and logging to it must still be a
    // harmless call.
    TunnelLog unopened = TunnelLog::open(folder / "no" / "such" / "dir", 4);
    EXPECT_FALSE(unopened.isOpen());
    unopened.log(1, "Error on select");
}

} // namespace
} // namespace tunnel
