/*
 * Checks how a ProgramStatus turns into the one-line text a person reads, and how StatusBoard
 * passes changes on to its listeners. The line test pins TZ to UTC and fixes one instant, so the
 * clock times that statusLine prints depend on nothing else. Each case copies a running baseline,
 * applies one change and compares the whole line. The board tests subscribe a listener, change
 * state through update callbacks, and check three things: only real changes are heard, nothing is
 * heard after unsubscribing, and concurrent updates arrive in the order they were made.
 */
#include "app/ProgramStatus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using app::CameraState;
using app::ProgramStatus;
using app::UploadReport;

// Noon, 13 December 2026, in the time zone the test sets.
std::time_t noon()
{
    // mktime counts tm_year from 1900 (126 gives 2026) and tm_mon from 0 (11 gives December).
    // tm_isdst of -1 lets mktime decide on daylight saving, and it uses the zone SetUp set.
    std::tm at {};
    at.tm_year = 126;
    at.tm_mon = 11;
    at.tm_mday = 13;
    at.tm_hour = 12;
    at.tm_isdst = -1;
    return std::mktime(&at);
}

class StatusLine : public ::testing::Test {
protected:
    // setenv alone does not change a zone the C library has already loaded. tzset makes it read TZ
    // again, so mktime in noon() and the times statusLine prints both use UTC.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(StatusLine, SaysWhatAPersonLooksFor)
{
    const std::time_t now = noon();
    // Baseline for every case. In these cases the tunnel total prints as 2 whatever
    // tunnelsConnected is: 2 gives "2/2" and 1 gives "1/2".
    ProgramStatus running;
    running.account = "alice";
    running.monitoring = true;
    running.camera = CameraState::Live;
    running.tunnelsConnected = 2;

    // A label shown on failure, a change applied to a copy of the baseline, and the exact line
    // expected.
    struct Case {
        const char* what;
        std::function<void(ProgramStatus&)> change;
        const char* line;
    };
    // With no account, or while not monitoring, the line has only two parts. While monitoring, the
    // camera, the tunnels and the last upload follow.
    const Case cases[] = {
        { "before sign-in", [](ProgramStatus& s) { s = {}; }, "Not signed in | Not monitoring" },
        { "signed in, not monitoring yet", [](ProgramStatus& s) { s.monitoring = false; },
            "Signed in as alice | Not monitoring" },
        { "all well, nothing uploaded", [](ProgramStatus&) {},
            "Signed in as alice | Camera live | Tunnels 2/2 connected | No clip uploaded yet" },
        { "camera gone, one tunnel down",
            [](ProgramStatus& s) {
                s.camera = CameraState::Gone;
                s.tunnelsConnected = 1;
            },
            "Signed in as alice | Camera gone | Tunnels 1/2 connected | No clip uploaded yet" },
        { "no camera at all", [](ProgramStatus& s) { s.camera = CameraState::None; },
            "Signed in as alice | No camera | Tunnels 2/2 connected | No clip uploaded yet" },
        { "upload today",
            [&](ProgramStatus& s) {
                // 3600 + 61 seconds before noon is 10:58:59 the same day, so only the time of day
                // is shown, with seconds.
                s.lastUpload = UploadReport { now - 3600 - 61, true, "" };
            },
            "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 10:58:59 uploaded" },
        { "failed upload with a reason",
            [&](ProgramStatus& s) {
                s.lastUpload = UploadReport { now - 5, false, "HTTP 500" };
            },
            "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 11:59:55 failed (HTTP 500)" },
        { "failed upload without one",
            [&](ProgramStatus& s) {
                s.lastUpload = UploadReport { now, false, "" };
            },
            "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 12:00:00 failed" },
        { "upload of an earlier day",
            [&](ProgramStatus& s) {
                // Exactly one day earlier, so the date is printed, with hours and minutes but no
                // seconds.
                s.lastUpload = UploadReport { now - 86400, true, "" };
            },
            "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 2026-12-12 12:00 uploaded" },
    };
    for (const auto& c : cases) {
        // A fresh copy each time, so a case never sees the changes of the case before it.
        ProgramStatus status = running;
        c.change(status);
        EXPECT_EQ(app::statusLine(status, now), c.line) << c.what;
    }
}

TEST(StatusBoard, ListenersHearEachChangeOnceAndNothingAfterUnsubscribing)
{
    app::StatusBoard board;
    std::vector<std::string> heard;
    // The id that subscribe returns is the only handle unsubscribe takes.
    const auto id = board.subscribe([&](const ProgramStatus& s) { heard.push_back(s.account); });

    board.update([](ProgramStatus& s) { s.account = "alice"; });
    board.update([](ProgramStatus& s) { s.account = "alice"; }); // no change: no call
    board.update([](ProgramStatus& s) { s.account = "bob"; });
    // Two calls, not three: the second "alice" left the state as it was.
    EXPECT_EQ(heard, (std::vector<std::string> { "alice", "bob" }));
    // snapshot gives the current state without going through any listener.
    EXPECT_EQ(board.snapshot().account, "bob");

    board.unsubscribe(id);
    board.update([](ProgramStatus& s) { s.account = "carol"; });
    EXPECT_EQ(heard.size(), 2u);
}

TEST(StatusBoard, ConcurrentUpdatesAreEachHeardInTheOrderTheyWereMade)
{
    app::StatusBoard board;
    std::vector<int> heard;
    // The listener itself takes no lock. The test relies on the board to run listener calls one at
    // a time.
    board.subscribe([&](const ProgramStatus& s) { heard.push_back(s.tunnelsConnected); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                board.update([](ProgramStatus& s) { ++s.tunnelsConnected; });
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(heard.size(), 2000u);
    // 4 threads times 500 increments give 2000 calls. heard[i] == i + 1 holds only if each
    // increment and its notification happen as one step, before the next update is applied.
    for (std::size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], static_cast<int>(i) + 1);
}

} // namespace
