// The camera keeper's rounds with a camera whose opening never returns:
// the capture loop is never held up, and the readers left behind stay few.

#include "capture/CameraKeeper.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using capture::CameraKeeper;
using sentrel::testing::waitUntil;

// A reopener that blocks until released, counting the calls inside it.
struct StuckOpener {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    int calls = 0;
    int inside = 0;
    int mostInside = 0;

    std::unique_ptr<capture::CameraSource> operator()()
    {
        std::unique_lock guard(lock);
        ++calls;
        mostInside = std::max(mostInside, ++inside);
        released.wait(guard, [&] { return open; });
        --inside;
        return nullptr;
    }
    void release()
    {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        released.notify_all();
    }
    int callCount()
    {
        std::lock_guard guard(lock);
        return calls;
    }
};

TEST(CameraKeeper, AttemptsStuckInOpeningStayBoundedAndNeverHoldUpTheRounds)
{
    // Three pictures, then the source ends: the camera is lost.
    const capture::CameraDevice shortScene { capture::CameraDevice::Kind::Configured,
        "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 "
        "! videoconvert ! appsink",
        "scene", "" };
    auto stuck = std::make_shared<StuckOpener>();
    CameraKeeper keeper(
        "scene", [shortScene] { return capture::CameraSource::open(shortScene); }, [stuck] { return (*stuck)(); });

    // Rounds on a clock of the test's own, 100 ms a round.
    std::uint32_t now = 5000;
    cv::Mat frame;
    int frames = 0;
    bool lost = false;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!lost && std::chrono::steady_clock::now() < limit) {
        const auto round = keeper.next(frame, now);
        frames += round.show == CameraKeeper::Show::Frame;
        lost = round.change == CameraKeeper::Change::Lost;
        if (round.show == CameraKeeper::Show::Wait)
            keeper.waitForFrame(100);
        else
            std::this_thread::sleep_for(10ms);
        now += 100;
    }
    ASSERT_TRUE(lost);
    EXPECT_GE(frames, 1);

    // Two minutes of rounds on the test's clock: each attempt is stuck, given
    // up after the open limit, until the readers left behind reach the bound.
    for (int i = 0; i < 1200; ++i) {
        const auto round = keeper.next(frame, now);
        EXPECT_EQ(round.show, CameraKeeper::Show::Black);
        EXPECT_EQ(round.change, CameraKeeper::Change::None);
        EXPECT_LE(keeper.abandonedReaders(), capture::kMaxAbandonedReaders + 1);
        now += 100;
        if (i % 20 == 0)
            std::this_thread::sleep_for(5ms); // lets the attempts' threads reach the opener
    }
    EXPECT_TRUE(waitUntil([&] { return stuck->callCount() >= static_cast<int>(capture::kMaxAbandonedReaders); }, 10s));
    {
        std::lock_guard guard(stuck->lock);
        EXPECT_LE(stuck->mostInside, static_cast<int>(capture::kMaxAbandonedReaders) + 1);
    }

    // Released, the stuck threads end, the keeper lets go of them and tries
    // again.
    const int before = stuck->callCount();
    stuck->release();
    EXPECT_TRUE(waitUntil(
        [&] {
            keeper.next(frame, now += 100);
            return stuck->callCount() > before;
        },
        20s));
    EXPECT_TRUE(waitUntil(
        [&] {
            keeper.next(frame, now += 100);
            return keeper.abandonedReaders() == 0;
        },
        20s));
}

} // namespace
