// What the program tells systemd, against a stand-in notification socket:
// the status line on each change, READY=1 once monitoring runs, STOPPING=1,
// and watchdog pings only while the capture thread gives signs of life.

#include "app/ServiceReport.h"
#include "platform/ServiceNotifier.h"
#include "tests/app/FakeServiceManager.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using app::ProgramStatus;
using sentrel::testing::FakeServiceManager;
using sentrel::testing::waitUntil;

// Sets the service manager's variables for one test and clears them after.
class ManagerEnvironment {
public:
    // An empty socket string, like a null value, unsets the variable. So each case runs with
    // exactly the variables it names.
    ManagerEnvironment(const std::string& socket, const char* watchdogUsec, const char* watchdogPid = nullptr)
    {
        set("NOTIFY_SOCKET", socket.empty() ? nullptr : socket.c_str());
        set("WATCHDOG_USEC", watchdogUsec);
        set("WATCHDOG_PID", watchdogPid);
    }
    ~ManagerEnvironment()
    {
        // All three are unset whatever they held before, so no value reaches the next case or
        // test.
        for (const char* name : { "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID" })
            ::unsetenv(name);
    }

private:
    static void set(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
};

// The table shows the rules. A notifier exists only when NOTIFY_SOCKET is set. Its watchdog is
// WATCHDOG_USEC read as microseconds (2000000 gives 2 s), but only when WATCHDOG_PID is absent or
// equals our pid. An unreadable value gives 0.
TEST(ServiceNotifier, ExistsOnlyWhenAManagerListensAndKeepsItsWatchdogOnlyForUs)
{
    const std::string ourPid = std::to_string(::getpid());
    // A pid that is not ours, for the case where the watchdog belongs to someone else.
    const std::string otherPid = std::to_string(::getpid() + 1);
    struct Case {
        const char* what;
        std::string socket;
        const char* usec;
        const char* pid;
        bool notifier;
        std::chrono::microseconds watchdog;
    };
    const Case kCases[] = {
        { "no manager", "", "2000000", nullptr, false, 0us },
        { "no watchdog", "/run/x/notify", nullptr, nullptr, true, 0us },
        { "watchdog", "/run/x/notify", "2000000", nullptr, true, 2s },
        { "watchdog for us", "/run/x/notify", "2000000", ourPid.c_str(), true, 2s },
        { "watchdog for another process", "/run/x/notify", "2000000", otherPid.c_str(), true, 0us },
        { "nonsense", "/run/x/notify", "soon", nullptr, true, 0us },
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop, so the variables are cleared before the next case.
        const ManagerEnvironment environment(c.socket, c.usec, c.pid);
        const auto notifier = platform::ServiceNotifier::fromEnvironment();
        ASSERT_EQ(notifier.has_value(), c.notifier);
        if (notifier) {
            EXPECT_EQ(notifier->watchdogTimeout(), c.watchdog);
        }
    }
}

TEST(CaptureSilence, CountsFromTheLatestSignOfLifeOfThisRun)
{
    struct Case {
        std::uint32_t now, runStart, heartbeat, silence;
    };
    // Each expected value is the smaller of now - runStart and now - heartbeat, taken modulo 2^32.
    // In the first wrapped case that is 300 against 756 (500 + 256), so 300. In the last it is 516
    // (500 + 16) against 756, so 516.
    constexpr Case kCases[] = {
        { 10'000, 9'000, 0, 1'000 }, // no round yet: since the start
        { 30'000, 9'000, 29'900, 100 }, // rounds going
        { 30'000, 9'000, 20'000, 10'000 }, // last round long ago
        { 30'000, 25'000, 20'000, 5'000 }, // a new run: the old run's heartbeat counts for nothing
        { 500, 0xFFFF'FF00u, 200, 300 }, // the tick count wrapped
        { 500, 0xFFFF'FF00u, 0xFFFF'FFF0u, 516 }, // wrapped since the last round
    };
    for (const auto& c : kCases)
        EXPECT_EQ(app::captureSilenceMs(c.now, c.runStart, c.heartbeat), c.silence)
            << c.now << " " << c.runStart << " " << c.heartbeat;
}

class ServiceReportTest : public ::testing::Test {
protected:
    // fromEnvironment reads the variables, so each test builds its ManagerEnvironment before
    // calling this. The callback turns a negative silenceMs into nullopt, meaning no capture run.
    std::unique_ptr<app::ServiceReport> makeReport()
    {
        auto notifier = platform::ServiceNotifier::fromEnvironment();
        EXPECT_TRUE(notifier);
        return std::make_unique<app::ServiceReport>(*notifier, board, [this]() -> std::optional<std::uint32_t> {
            const auto ms = silenceMs.load();
            if (ms < 0)
                return std::nullopt;
            return static_cast<std::uint32_t>(ms);
        });
    }

    FakeServiceManager manager;
    app::StatusBoard board;
    // Atomic because the test thread writes it while the report's callback reads it.
    std::atomic<std::int64_t> silenceMs { -1 }; // -1: no capture run
};

TEST_F(ServiceReportTest, TellsEachNewLineReadyOnceMonitoringRunsAndStopping)
{
    const ManagerEnvironment environment(manager.path(), nullptr);
    auto report = makeReport();
    // The first line comes from the board as it stands, before any update.
    ASSERT_TRUE(waitUntil([&] { return manager.received("STATUS=Not signed in | Not monitoring"); }, 10s));

    board.update([](ProgramStatus& status) { status.account = "alice"; });
    EXPECT_TRUE(waitUntil([&] { return manager.received("STATUS=Signed in as alice | Not monitoring"); }, 10s));
    EXPECT_FALSE(manager.received("READY=1")) << "not monitoring yet";

    board.update([](ProgramStatus& status) { status.monitoring = true; });
    ProgramStatus live;
    live.account = "alice";
    live.monitoring = true;
    // The expected line is built with statusLine rather than written out, so the test follows any
    // change in wording.
    EXPECT_TRUE(waitUntil([&] { return manager.received("STATUS=" + app::statusLine(live)); }, 10s));
    EXPECT_TRUE(manager.received("READY=1"));

    // A change the line does not show is not sent again.
    board.update([](ProgramStatus& status) { status.cameraName = "Integrated Camera"; });
    // Unlike the camera name, the tunnel count shows in the line, so this update does produce a
    // new line.
    board.update([](ProgramStatus& status) { status.tunnelsConnected = 2; });
    live.tunnelsConnected = 2;
    EXPECT_TRUE(waitUntil([&] { return manager.received("STATUS=" + app::statusLine(live)); }, 10s));

    // The update after stopping still produces a line, but it comes after STOPPING=1.
    report->stopping();
    EXPECT_TRUE(waitUntil([&] { return manager.received("STOPPING=1"); }, 10s));
    board.update([](ProgramStatus& status) { status.monitoring = false; });
    report.reset();
    // Datagrams keep their order: once the last is in, all are.
    ASSERT_TRUE(waitUntil([&] { return manager.lines().size() >= 7; }, 10s));

    std::vector<std::string> sent;
    for (const auto& line : manager.lines())
        sent.push_back(line.text);
    // READY=1 is sent just before the first line that shows monitoring. Seven entries and no more
    // show that the cameraName update sent nothing.
    const std::vector<std::string> expected = {
        "STATUS=Not signed in | Not monitoring",
        "STATUS=Signed in as alice | Not monitoring",
        "READY=1",
        "STATUS=Signed in as alice | No camera | Tunnels 0/2 connected | No clip uploaded yet",
        "STATUS=Signed in as alice | No camera | Tunnels 2/2 connected | No clip uploaded yet",
        "STOPPING=1",
        "STATUS=Signed in as alice | Not monitoring",
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(ServiceReportTest, StoppingBeforeMonitoringIsNeverReady)
{
    const ManagerEnvironment environment(manager.path(), nullptr);
    auto report = makeReport();
    report->stopping();
    board.update([](ProgramStatus& status) { status.monitoring = true; }); // too late: the shutdown has begun
    report.reset();
    ProgramStatus late;
    late.monitoring = true;
    // A READY=1 would travel with this line.
    ASSERT_TRUE(waitUntil([&] { return manager.received("STATUS=" + app::statusLine(late)); }, 10s));
    EXPECT_TRUE(manager.received("STOPPING=1"));
    // Monitoring began after stopping, so its line went out without READY=1.
    EXPECT_FALSE(manager.received("READY=1"));
}

TEST_F(ServiceReportTest, PingsTheWatchdogOnlyWhileTheCaptureThreadSpeaks)
{
    const ManagerEnvironment environment(manager.path(), "400000"); // a ping every 200 ms
    auto report = makeReport();
    auto pings = [&] { return manager.linesStarting("WATCHDOG=1").size(); };

    // No capture run yet (signing in): alive.
    EXPECT_TRUE(waitUntil([&] { return pings() >= 3; }, 10s));
    // 500 ms of silence is under the limit, so the pings go on.
    silenceMs = 500;
    const auto before = pings();
    EXPECT_TRUE(waitUntil([&] { return pings() >= before + 3; }, 10s));

    // One millisecond over kSilenceLimitMs must stop the pings.
    silenceMs = app::ServiceReport::kSilenceLimitMs + 1;
    std::this_thread::sleep_for(1s); // a ping already on its way may still come
    const auto silent = pings();
    // At one ping every 200 ms, two seconds would bring about ten pings, so an unchanged count
    // means the pings have stopped.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pings(), silent) << "a silent capture thread must starve the watchdog";

    // Silence back under the limit: the pings resume without a new report.
    silenceMs = 100;
    EXPECT_TRUE(waitUntil([&] { return pings() >= silent + 3; }, 10s)) << "pings resume with the capture thread";
}

} // namespace
