// The main program as others see it while it runs: `--status` asked from
// another process, and a systemd unit of Type=notify (a stand-in
// notification socket) hearing READY=1, the status line as it follows the
// camera, watchdog pings, and STOPPING=1. (A hung capture thread starving
// the watchdog: MonitoringCoreTest.)

#include "platform/SingleInstance.h"
#include "tests/app/FakeServiceManager.h"
#include "tests/app/HeadlessProgram.h"
#include "tests/app/RunProgram.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::FakeServiceManager;
using sentrel::testing::FakeSoapServer;
using sentrel::testing::HeadlessProgram;
using sentrel::testing::runCommand;
using sentrel::testing::waitUntil;

// The program's claim, which --status asks through.
constexpr const char* kInstanceName = "Global\\{D7217F81-CEF0-4e63-9EF1-A62C13462D72}";

// A camera that gives 6 s of pictures and then none.
constexpr const char* kShortCameraScene = "videotestsrc num-buffers=60 is-live=true ! "
                                          "video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink";

// `program --status` with no display and nothing of ours in its environment
// (only what a sanitizer build needs).
sentrel::testing::ProgramRun askStatus(const fs::path& program)
{
    sentrel::testing::RunOptions options;
    options.environment = { "PATH=/usr/bin:/bin", "HOME=/nonexistent" };
    for (const char* name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS" })
        if (const char* value = std::getenv(name))
            options.environment.push_back(std::string(name) + "=" + value);
    return sentrel::testing::runProgram({ program.string(), "--status" }, options);
}

TEST(ProgramStatusCommand, WithoutARunningInstanceSaysSoAndExitsThree)
{
    const auto run = askStatus(PROGRAM);
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_EQ(run.out, "Sentrel_RevUvorad is not running\n");
    // Asking claimed nothing: a program may start right after.
    EXPECT_FALSE(platform::SingleInstance::acquire(kInstanceName).alreadyRunning());
}

TEST(ProgramStatusCommand, WhileSignInIsPendingTheInstanceAnswersAndItExitsOne)
{
    FakeSoapServer service;
    service.answerNever(); // the sign-in waits for the service for good
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(waitUntil([&] { return !service.requests().empty(); }, 30s)) << program.log();

    // The UI thread waits inside the sign-in; the answer comes all the same.
    sentrel::testing::ProgramRun run;
    EXPECT_TRUE(waitUntil([&] { return (run = askStatus(program.program())).exitCode == 1; }, 20s))
        << run.exitCode << " " << run.out << run.err << program.log();
    EXPECT_EQ(run.out, "Not signed in | Not monitoring\n");
    EXPECT_TRUE(program.process->isRunning());
}

TEST(ProgramStatusCommand, AMonitoringInstancePrintsItsLineAndPeersThatSayNothingOrNonsenseChangeNothing)
{
    FakeSoapServer service;
    HeadlessProgram program(service);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitUntilServing()) << program.log();

    sentrel::testing::ProgramRun run;
    EXPECT_TRUE(waitUntil(
        [&] {
            run = askStatus(program.program());
            return run.exitCode == 0 && run.out.find("| Camera live |") != std::string::npos;
        },
        30s))
        << run.exitCode << " " << run.out << run.err << program.log();
    EXPECT_EQ(run.out.rfind("Signed in as bob | Camera live | Tunnels ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(" | No clip uploaded yet\n"), std::string::npos) << run.out;

    // Peers that connect and say nothing, say nonsense, or trickle bytes,
    // all keeping their end open.
    std::vector<platform::UniqueFd> peers;
    for (std::string_view bytes : { std::string_view(), std::string_view("status please\n"),
             std::string_view("\x16\x03\x01\x02\x00garbage", 12) }) {
        int error = 0;
        auto peer = platform::SingleInstance::connectToHolder(kInstanceName, 5s, error);
        ASSERT_TRUE(peer) << error;
        // The instance may have answered and hung up already: sent or not.
        (void)::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        peers.push_back(std::move(peer));
    }
    std::atomic<bool> stopTrickle { false };
    std::thread trickle([&] {
        int error = 0;
        const auto peer = platform::SingleInstance::connectToHolder(kInstanceName, 5s, error);
        while (peer && !stopTrickle && ::send(peer.get(), "s", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(200ms);
    });

    for (int i = 0; i < 3; ++i) {
        run = askStatus(program.program());
        EXPECT_EQ(run.exitCode, 0) << i << " " << run.out << run.err;
        EXPECT_EQ(run.out.rfind("Signed in as bob | Camera live | Tunnels ", 0), 0u) << run.out;
    }
    EXPECT_EQ(runCommand("curl -s -m 5 http://127.0.0.1:62000/").output, "camera home") << program.log();
    stopTrickle = true;
    trickle.join();

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    EXPECT_TRUE(program.process->waitFor(40000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
    run = askStatus(program.program());
    EXPECT_EQ(run.exitCode, 3) << run.out;
}

// Starts the program under the stand-in manager, with a watchdog of 2 s.
bool startUnderManager(HeadlessProgram& program, const FakeServiceManager& manager)
{
    return program.start("export NOTIFY_SOCKET='" + manager.path() + "' WATCHDOG_USEC=2000000 WATCHDOG_PID=$$; ");
}

// Index of the first STATUS= line from `from` on that contains `text`;
// npos when none.
std::size_t findStatus(
    const std::vector<FakeServiceManager::Message>& lines, std::string_view text, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].text.rfind("STATUS=", 0) == 0 && lines[i].text.find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

std::size_t indexOf(const std::vector<FakeServiceManager::Message>& lines, std::string_view text)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text == text)
            return i;
    return std::string::npos;
}

std::string dump(const std::vector<FakeServiceManager::Message>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += line.text + "\n";
    return out;
}

TEST(ProgramUnderSystemd, TellsReadyTheLineAsTheCameraGoesAndComesBackWatchdogPingsAndStopping)
{
    FakeServiceManager manager;
    FakeSoapServer service;
    HeadlessProgram program(service, kShortCameraScene);
    ASSERT_TRUE(startUnderManager(program, manager));
    auto lines = [&] { return manager.lines(); };

    ASSERT_TRUE(waitUntil([&] { return manager.received("READY=1"); }, 60s)) << dump(lines()) << program.log();
    const std::size_t live = findStatus(lines(), "Signed in as bob | Camera live | Tunnels ");
    EXPECT_NE(live, std::string::npos) << dump(lines());
    // The scene ends after 60 pictures; the capture reopens it every 2 s.
    EXPECT_TRUE(waitUntil(
        [&] { return findStatus(lines(), "Signed in as bob | Camera gone |", live) != std::string::npos; }, 60s))
        << dump(lines()) << program.log();
    const std::size_t gone = findStatus(lines(), "| Camera gone |", live);
    EXPECT_TRUE(waitUntil([&] { return findStatus(lines(), "| Camera live |", gone) != std::string::npos; }, 60s))
        << "the camera's return is told\n"
        << dump(lines()) << program.log();

    // Pings all along: every 1 s is asked for, the capture thread lives.
    const std::size_t pings = manager.linesStarting("WATCHDOG=1").size();
    EXPECT_GE(pings, 3u) << dump(lines());
    EXPECT_TRUE(waitUntil([&] { return manager.linesStarting("WATCHDOG=1").size() >= pings + 3; }, 30s))
        << dump(lines()) << program.log();
    EXPECT_EQ(program.log().find("watchdog pings stop"), std::string::npos) << program.log();

    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    EXPECT_TRUE(program.process->waitFor(40000)) << program.log();
    EXPECT_EQ(program.process->exitCode(), 0) << program.log();
    // The last the program sends: the line without monitoring.
    EXPECT_TRUE(waitUntil(
        [&] { return findStatus(lines(), "Signed in as bob | Not monitoring", live) != std::string::npos; }, 10s))
        << dump(lines());
    const auto all = lines();
    const std::size_t ready = indexOf(all, "READY=1");
    const std::size_t stopping = indexOf(all, "STOPPING=1");
    ASSERT_NE(stopping, std::string::npos) << dump(all);
    EXPECT_LT(ready, stopping) << dump(all);
    EXPECT_NE(findStatus(all, "Signed in as bob | Not monitoring", stopping), std::string::npos) << dump(all);
}

} // namespace
