// User configuration load and save: the file form of the protected values
// and what the table holds after a load.

#include "app/UserConfig.h"

#include "cipher/StoredValue.h"
#include "platform/IniFile.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace app {
namespace {

using sentrel::testing::readFile;
using sentrel::testing::ScratchFolder;
using sentrel::testing::writeFile;

// Section that save writes into and load reads from; the files written by hand below open it as
// "[Configurations]".
constexpr std::string_view kSection = "Configurations";

// Gives the enciphered file form of `clear`, so the hand-written files hold values that load must
// decipher.
std::string stored(std::string_view clear)
{
    return cipher::encipherStoredValue(clear);
}

class UserConfigFile : public ::testing::Test {
protected:
    // gtest builds a new fixture, and so a new ScratchFolder, for each test, so no test sees
    // another's file.
    std::string path() const { return (folder / "Sentrel_RevUvorad_User_Config.ini").string(); }
    std::string onDisk(std::string_view key) const
    {
        // A key absent from the section reads as "<missing>", so a key that save left out fails
        // the comparisons instead of matching an empty value.
        return platform::IniFile(path()).readString(kSection, key, "<missing>", 1024);
    }

    ScratchFolder folder;
};

TEST_F(UserConfigFile, SaveWritesProtectedKeysAsUpperCaseHexAndTheRestInClear)
{
    UserConfigTable table;
    table.set("USERNAME", "bob@example.com");
    table.set("PASSWORD", "s3cret pass");
    table.set("REGISTERED", "1");
    table.set("CAMERA_USERNAME", "abcdefg");
    table.set("CAMERA_PASSWORD", "123456");
    table.set("SERIAL", "00AABBCCDDEE");
    ASSERT_TRUE(table.save(path()));

    EXPECT_EQ(onDisk("USERNAME"), "bob@example.com");
    EXPECT_EQ(onDisk("REGISTERED"), "1");
    EXPECT_EQ(onDisk("SERIAL"), "00AABBCCDDEE");
    auto isStoredForm = [](const std::string& v) {
        // The stored form is non-empty upper-case hex in whole 16-digit groups, that is, whole
        // 8-byte blocks.
        return !v.empty() && v.size() % 16 == 0
            && std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
    };
    // Only these three keys are enciphered; USERNAME, REGISTERED and SERIAL were checked above to
    // be in clear.
    for (const auto& [key, clear] : { std::pair { "PASSWORD", "s3cret pass" }, { "CAMERA_USERNAME", "abcdefg" },
             { "CAMERA_PASSWORD", "123456" } }) {
        const std::string value = onDisk(key);
        EXPECT_TRUE(isStoredForm(value)) << key << "=" << value;
        EXPECT_EQ(cipher::decipherStoredValue(value), clear) << key;
    }
    // 11 characters plus padding make two blocks.
    EXPECT_EQ(onDisk("PASSWORD").size(), 32u);
    // Searches the raw file, so no fragment of the clear password may survive anywhere, not just
    // under its key.
    EXPECT_EQ(readFile(path()).find("s3cret"), std::string::npos);
}

TEST_F(UserConfigFile, LoadReadsBackWhatSaveWrote)
{
    UserConfigTable saved;
    saved.set("USERNAME", "bob");
    saved.set("PASSWORD", "pw");
    saved.set("CAMERA_USERNAME", "abcdef");
    saved.set("CAMERA_PASSWORD", "100001");
    // The empty item between the two semicolons must not become a camera name, as the expected
    // list below shows.
    saved.set("CAMERAS", "Camera #1;;Camera #2;");
    saved.set("SELECTED_CAMERA", "1");
    ASSERT_TRUE(saved.save(path()));

    UserConfigTable loaded;
    std::vector<std::string> cameras { "kept" };
    EXPECT_TRUE(loaded.load(path(), &cameras));
    // Equal entries mean load deciphers every protected key back to the clear text it was given.
    EXPECT_EQ(loaded.entries(), saved.entries());
    // Load appends the names to the vector and keeps what it already held.
    EXPECT_EQ(cameras, (std::vector<std::string> { "kept", "Camera #1", "Camera #2" }));
}

TEST_F(UserConfigFile, LoadReportsIncompleteCredentials)
{
    const std::string password = stored("pw");
    const std::string user = stored("abcdef");
    const std::string camPass = stored("100001");
    struct Case {
        std::string_view what;
        std::string file;
        bool result;
        std::string password; // PASSWORD in the table afterwards
    };
    // The third field is load's result; the fourth is PASSWORD afterwards, empty whenever PASSWORD
    // itself could not be deciphered, even if it is the camera keys that failed.
    const Case cases[] = {
        { "all three", "PASSWORD=" + password + "\nCAMERA_USERNAME=" + user + "\nCAMERA_PASSWORD=" + camPass, true,
            "pw" },
        { "PASSWORD missing", "CAMERA_USERNAME=" + user + "\nCAMERA_PASSWORD=" + camPass, false, "" },
        { "one-character PASSWORD", "PASSWORD=A\nCAMERA_USERNAME=" + user + "\nCAMERA_PASSWORD=" + camPass, false, "" },
        { "17 digits use 8 bytes",
            "PASSWORD=" + password + "7\nCAMERA_USERNAME=" + user + "\nCAMERA_PASSWORD=" + camPass, true, "pw" },
        { "PASSWORD of an empty text",
            "PASSWORD=" + stored("") + "\nCAMERA_USERNAME=" + user + "\nCAMERA_PASSWORD=" + camPass, false, "" },
        { "CAMERA_USERNAME missing", "PASSWORD=" + password + "\nCAMERA_PASSWORD=" + camPass, false, "pw" },
        { "not hexadecimal", "PASSWORD=" + password + "\nCAMERA_USERNAME=ZZZZZZZZZZZZZZZZ\nCAMERA_PASSWORD=" + camPass,
            false, "pw" },
    };
    for (const auto& c : cases) {
        // Each case rewrites the whole file, with USERNAME=bob in clear ahead of the case's lines.
        writeFile(path(), "[Configurations]\nUSERNAME=bob\n" + c.file + "\n");
        UserConfigTable table;
        EXPECT_EQ(table.load(path()), c.result) << c.what;
        EXPECT_EQ(table.find("PASSWORD"), c.password) << c.what;
        // USERNAME is loaded whatever happens to the protected keys.
        EXPECT_EQ(table.value("USERNAME"), "bob") << c.what;
    }
}

// A failed PASSWORD must not leave the camera credentials enciphered in the
// table: the next save would encipher them twice.
TEST_F(UserConfigFile, CameraCredentialsAreDecipheredEvenWhenPasswordFails)
{
    writeFile(path(),
        "[Configurations]\nPASSWORD=A\nCAMERA_USERNAME=" + stored("abcdef") + "\nCAMERA_PASSWORD=" + stored("123456")
            + "\n");
    UserConfigTable table;
    EXPECT_FALSE(table.load(path()));
    EXPECT_EQ(table.value("CAMERA_USERNAME"), "abcdef");
    EXPECT_EQ(table.value("CAMERA_PASSWORD"), "123456");

    ASSERT_TRUE(table.save(path()));
    UserConfigTable again;
    // The result is not checked: only CAMERA_USERNAME matters here, and it would read back as
    // enciphered text had the first load left it enciphered.
    again.load(path());
    EXPECT_EQ(again.value("CAMERA_USERNAME"), "abcdef");
}

TEST_F(UserConfigFile, MissingFileGivesOnlyEmptyProtectedKeys)
{
    UserConfigTable table;
    std::vector<std::string> cameras;
    EXPECT_FALSE(table.load(path(), &cameras));
    // With no file, load still puts the three protected keys in the table, empty, and nothing
    // else.
    EXPECT_EQ(table.entries(),
        (UserConfigTable::Entries { { "CAMERA_PASSWORD", "" }, { "CAMERA_USERNAME", "" }, { "PASSWORD", "" } }));
    EXPECT_TRUE(cameras.empty());
}

TEST_F(UserConfigFile, SaveKeepsKeysTheTableNoLongerHasAndOtherSections)
{
    // An existing file with a second section and a key the new table never sets.
    writeFile(path(), "[Other]\nA=1\n[Configurations]\nOLD=keep me\nREGISTERED=0\n");
    UserConfigTable table;
    table.set("REGISTERED", "1");
    ASSERT_TRUE(table.save(path()));
    EXPECT_EQ(onDisk("OLD"), "keep me");
    EXPECT_EQ(onDisk("REGISTERED"), "1");
    EXPECT_EQ(platform::IniFile(path()).readString("Other", "A", "", 16), "1");
}

TEST_F(UserConfigFile, SaveReportsAKeyThatCannotBeStored)
{
    UserConfigTable table;
    table.set("GOOD", "1");
    // A key holding '=' cannot be written as a key, so save must report failure.
    table.set("BAD=KEY", "2");
    EXPECT_FALSE(table.save(path()));
    // The failure of one key does not stop the others from being written.
    EXPECT_EQ(onDisk("GOOD"), "1");
}

} // namespace
} // namespace app
