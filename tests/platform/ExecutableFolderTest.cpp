/*
 * Checks that executableFolder() gives an absolute path naming the folder PLATFORM_TEST_BINARY_DIR
 * names, and that setCurrentDirectoryToExecutableFolder() moves the working directory there from a
 * scratch folder, under a WorkingDirectoryGuard.
 */
#include "platform/ExecutableFolder.h"

#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ExecutableFolder, IsTheFolderTheTestProgramWasBuiltInto)
{
    const auto folder = executableFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(*folder, PLATFORM_TEST_BINARY_DIR)) << *folder;
}

TEST(ExecutableFolder, BecomesTheWorkingDirectory)
{
    sentrel::testing::ScratchFolder elsewhere;
    sentrel::testing::WorkingDirectoryGuard guard;
    std::filesystem::current_path(elsewhere.path());

    ASSERT_TRUE(setCurrentDirectoryToExecutableFolder());
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), PLATFORM_TEST_BINARY_DIR));
}

} // namespace
} // namespace platform
