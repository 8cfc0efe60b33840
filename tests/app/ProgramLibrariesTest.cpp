// Which libraries the main program maps: a headless run needs no windows, so
// it must not map Qt (the windows live in a module loaded only for a
// windowed run); a windowed run loads that module and runs whole with it,
// and without it says so and ends.

#include "tests/app/HeadlessProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::runCommand;

// Libraries a headless run must not map: the window stack, and the image
// and video readers (with GDAL and its dozens of libraries behind them) that
// our own JPEG and GStreamer readers replace.
constexpr std::string_view kForbidden[] = {
    "libQt",
    "libopencv_imgcodecs",
    "libopencv_videoio",
    "libgdal",
};

// The distinct files mapped by process `pid`.
std::set<std::string> mappedFiles(int pid)
{
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

TEST(ProgramLibraries, HeadlessRunMapsNoWindowLibrary)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    const auto files = mappedFiles(program.process->pid());
    ASSERT_FALSE(files.empty());
    for (const std::string_view name : kForbidden)
        for (const std::string& file : files)
            EXPECT_EQ(fs::path(file).filename().string().find(name), std::string::npos)
                << "a headless run maps " << file;
}

TEST(ProgramLibraries, WindowedRunLoadsTheWindowModuleAndEndsOnSigterm)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    fs::copy_file(WINDOW_MODULE, program.folder / "Sentrel_RevUvorad_window.so");
    // Offscreen windows, and a "browser" that opens nothing for the login
    // page: no desktop of the person running the tests is disturbed.
    ASSERT_TRUE(program.start("unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS; "
                              "export QT_QPA_PLATFORM=offscreen BROWSER=true; ",
        ""));
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    const auto files = mappedFiles(program.process->pid());
    const auto maps = [&](std::string_view name) {
        for (const std::string& file : files)
            if (file.find(name) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(maps("Sentrel_RevUvorad_window.so"));
    EXPECT_TRUE(maps("libQt6Widgets"));

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    EXPECT_TRUE(program.process->waitFor(40000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
}

TEST(ProgramLibraries, WindowedRunWithoutTheWindowModuleSaysSoAndEnds)
{
    sentrel::testing::FakeSoapServer service;
    sentrel::testing::HeadlessProgram program(service);
    ASSERT_FALSE(fs::exists(program.folder / "Sentrel_RevUvorad_window.so"));

    // In a network namespace of its own when one can be made: its claim to
    // run once (an abstract socket) then meets no other program's.
    const std::string isolate = runCommand("unshare -rn true 2>&1 && echo yes").output == "yes\n" ? "unshare -rn " : "";
    const std::string out
        = runCommand(isolate + "\"" + program.program().string() + "\" 2>&1; echo \"exit $?\"").output;
    EXPECT_NE(out.find("app: the window module cannot be loaded"), std::string::npos) << out;
    EXPECT_NE(out.find("Sentrel_RevUvorad_window.so"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 2"), std::string::npos) << out;
}

} // namespace
