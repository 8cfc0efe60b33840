/*
 * Tests Module, which owns a loaded shared library: loading by path, finding exports, the error
 * text on failure, where bare names are searched, and unloading when the last owning Module goes.
 * Each test loads PLATFORM_TEST_MODULE, sometimes copied under other names so that each copy is a
 * separate library in memory. isLoaded asks the dynamic loader itself whether a path is still in
 * memory, so unloading is checked without relying on Module. Module::load returns a result that
 * tests true with the Module behind -> on success and gives error() on failure.
 */
#include "platform/Module.h"

#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace platform {
namespace {

using sentrel::testing::ScratchFolder;
using sentrel::testing::WorkingDirectoryGuard;

// The test module exports this name; the tests expect it to give 41 for 20 and 3 for 1.
constexpr const char* kExport = "platformTestModuleAnswer";
using AnswerFunction = int(int);

bool isLoaded(const std::string& path)
{
    // RTLD_NOLOAD only finds modules already in memory; it adds a reference we drop again.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

TEST(Module, LoadsAFileAndFindsItsExports)
{
    auto module = Module::load(PLATFORM_TEST_MODULE);
    ASSERT_TRUE(module) << module.error();
    auto* answer = module->function<AnswerFunction>(kExport);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    // A name the module does not export gives nullptr rather than a failure.
    EXPECT_EQ(module->symbol("runCGI"), nullptr);
}

TEST(Module, FailureCarriesTheLoaderMessage)
{
    ScratchFolder folder;
    const auto notAModule = folder / "fetchReel.cgi.dll";
    sentrel::testing::writeFile(notAModule, "MZ not an ELF file");
    // One path names no file and the other a file the loader cannot accept; both must fail with a
    // message naming the file.
    for (const auto& path : { folder / "absent.so", notAModule }) {
        const auto module = Module::load(path.string());
        ASSERT_FALSE(module) << path;
        EXPECT_NE(module.error().find(path.filename().string()), std::string::npos) << module.error();
    }
}

TEST(Module, BareNamesAreLookedUpInTheWorkingDirectoryOnly)
{
    ScratchFolder folder;
    std::filesystem::create_directory(folder / "sub");
    std::filesystem::copy_file(PLATFORM_TEST_MODULE, folder / "fetchReel.cgi.dll");
    std::filesystem::copy_file(PLATFORM_TEST_MODULE, folder / "sub" / "other.so");
    // current_path changes the directory for the whole process, so the guard puts the former one
    // back when the test ends.
    WorkingDirectoryGuard guard;
    std::filesystem::current_path(folder.path());

    struct Case {
        const char* fileName;
        bool loads;
    };
    // libc.so.6 is in the system's library path, but not in the working directory.
    constexpr Case kCases[] = { { "fetchReel.cgi.dll", true }, { "sub/other.so", true }, { "libc.so.6", false } };
    for (const auto& c : kCases) {
        // sub/other.so contains a separator but is still relative, so it must resolve against the
        // working directory too.
        const auto module = Module::load(c.fileName);
        EXPECT_EQ(module.ok(), c.loads) << c.fileName << ": " << (module ? "" : module.error());
        if (module) {
            EXPECT_NE(module->symbol(kExport), nullptr) << c.fileName;
        }
    }
}

TEST(Module, UnloadsWhenTheLastOwnerGoes)
{
    ScratchFolder folder;
    const std::string first = (folder / "first.so").string();
    const std::string second = (folder / "second.so").string();
    // Two copies under different names are two separate libraries, so each can be seen unloading
    // on its own.
    std::filesystem::copy_file(PLATFORM_TEST_MODULE, first);
    std::filesystem::copy_file(PLATFORM_TEST_MODULE, second);

    auto firstModule = Module::load(first);
    auto secondModule = Module::load(second);
    ASSERT_TRUE(firstModule && secondModule);
    {
        Module moved = std::move(*firstModule);
        firstModule = Failure { "dropped" }; // the moved-from object must not unload
        EXPECT_TRUE(isLoaded(first));
        EXPECT_EQ(moved.function<AnswerFunction>(kExport)(1), 3);

        *secondModule = std::move(moved); // assignment drops what it held
        EXPECT_FALSE(isLoaded(second));
        EXPECT_TRUE(isLoaded(first));
    }
    // The assignment left moved empty, so its destruction at the end of the scope must not unload
    // first.
    EXPECT_TRUE(isLoaded(first));
    secondModule = Failure { "dropped" };
    // Only now does the last owner of first go.
    EXPECT_FALSE(isLoaded(first));
}

} // namespace
} // namespace platform
