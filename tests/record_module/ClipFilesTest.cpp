// Clip files on disk: which names are clips, the owner that deletes a
// reserved file, and the clean-up of files an earlier run left behind.

#include "record_module/ClipFiles.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::ScratchFolder;

// Table-driven: each rejected name shows a rule a clip name must keep, such as one to two digits
// for the hour (123 fails), at most one trailing counter, lowercase ".mp4" at the very end and
// "prebuffer_" at the very start.
TEST(ClipFiles, NamesOfClipFiles)
{
    struct Case {
        std::string_view name;
        bool clip;
    };
    constexpr Case kCases[] = {
        { "prebuffer_9-5-30_7.mp4", true },
        { "prebuffer_23-59-59_999.mp4", true },
        { "prebuffer_0-0-0_0_2.mp4", true }, // a second clip of the same millisecond
        { "prebuffer_12-10-5_40_100.mp4", true },
        { "prebuffer_.mp4", false },
        { "prebuffer_1-2-3.mp4", false },
        { "prebuffer_1-2-3_4.mp4.part", false },
        { "prebuffer_1-2-3_4.MP4", false },
        { "prebuffer_123-2-3_4.mp4", false },
        { "prebuffer_1-2-3_4_.mp4", false },
        { "prebuffer_1-2-3_4_5_6.mp4", false },
        { "prebuffer_notes.mp4", false },
        { "xprebuffer_1-2-3_4.mp4", false },
        { "", false },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(record_module::isClipFileName(c.name), c.clip) << c.name;
    // Round trip: a name made by clipFileName must pass isClipFileName; with 23:05:09 and 999 ms
    // it is "prebuffer_23-5-9_999.mp4", since the numbers are not zero-padded.
    std::tm time {};
    time.tm_hour = 23;
    time.tm_min = 5;
    time.tm_sec = 9;
    EXPECT_TRUE(record_module::isClipFileName(record_module::clipFileName(time, 999)));
}

TEST(ClipFiles, AReservedFileIsDeletedOnEveryPath)
{
    ScratchFolder folder;
    fs::path path;
    // The throw leaves this scope, so the owner's destructor must delete the file during
    // unwinding; the path is copied out first so it can be checked afterwards.
    try {
        const auto file = record_module::ReservedClipFile::reserve(folder.path());
        path = file.path();
        ASSERT_TRUE(fs::exists(path));
        throw std::runtime_error("encoding failed");
    } catch (const std::runtime_error&) {
    }
    // Without this check an empty path would pass the next line trivially.
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));

    // Moved: only the last owner deletes, once.
    auto first = record_module::ReservedClipFile::reserve(folder.path());
    const fs::path kept = first.path();
    auto second = std::move(first);
    // Assigning over the moved-from owner would delete the file if it still owned it, and the next
    // line would then fail.
    first = record_module::ReservedClipFile();
    EXPECT_TRUE(fs::exists(kept));
    second.remove();
    EXPECT_FALSE(fs::exists(kept));

    // A folder that does not exist gives an empty owner rather than an exception.
    EXPECT_TRUE(record_module::ReservedClipFile::reserve(folder / "missing").empty());
}

TEST(ClipFiles, LeftoverClipsAreRemovedAndOthersStay)
{
    ScratchFolder folder;
    const char* clips[] = { "prebuffer_9-5-30_7.mp4", "prebuffer_9-5-30_7_2.mp4", "prebuffer_0-0-0_0.mp4" };
    const char* others[] = { "prebuffer_notes.mp4", "Sentrel_RevUvorad_User_Config.ini", "prebuffer_1-2-3_4.mp4.txt" };
    for (const char* name : clips)
        sentrel::testing::writeFile(folder / name, "clip");
    for (const char* name : others)
        sentrel::testing::writeFile(folder / name, "keep");
    // A folder with a clip's name, and a clip inside another folder.
    fs::create_directories(folder / "prebuffer_1-1-1_1.mp4");
    fs::create_directories(folder / "log_");
    sentrel::testing::writeFile(folder / "log_" / "prebuffer_2-2-2_2.mp4", "not here");

    // Three: the two plain clips and the one with the "_2" counter.
    EXPECT_EQ(record_module::removeLeftoverClips(folder.path()), 3);
    for (const char* name : clips)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : others)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "prebuffer_1-1-1_1.mp4"));
    EXPECT_TRUE(fs::exists(folder / "log_" / "prebuffer_2-2-2_2.mp4"));

    // A second run finds nothing, and a missing folder also counts 0.
    EXPECT_EQ(record_module::removeLeftoverClips(folder.path()), 0);
    EXPECT_EQ(record_module::removeLeftoverClips(folder / "missing"), 0);
}

} // namespace
