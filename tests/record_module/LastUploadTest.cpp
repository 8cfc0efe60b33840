// The clip module's note of the newest clip in the frame store.

#include "record_module/LastUpload.h"
#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using record_module::storeLastUpload;
using record_module::uploadOutcome;

TEST(LastUpload, TheDetailIsCutToFitWithItsEnd)
{
    struct Case {
        std::string detail;
        std::string kept;
    };
    // At most 63 characters survive: 63 stay whole, while 64 or 200 are cut to their first 63,
    // leaving room for the terminating zero inside the array.
    const Case kCases[] = {
        { "", "" },
        { "HTTP 500", "HTTP 500" },
        { std::string(63, 'x'), std::string(63, 'x') },
        { std::string(64, 'y'), std::string(63, 'y') },
        { std::string(200, 'z'), std::string(63, 'z') },
    };
    for (const Case& c : kCases) {
        const auto outcome = uploadOutcome(false, c.detail, 1700000000);
        EXPECT_EQ(outcome.unixTime, 1700000000);
        EXPECT_FALSE(outcome.succeeded);
        // The terminator is found inside the array before std::string reads it, so a missing zero
        // fails here instead of reading past the field.
        ASSERT_NE(std::memchr(outcome.detail, '\0', sizeof outcome.detail), nullptr) << c.detail.size();
        EXPECT_EQ(std::string(outcome.detail), c.kept) << c.detail.size();
    }
    EXPECT_TRUE(uploadOutcome(true, "", 5).succeeded);
}

TEST(LastUpload, StoredUnderTheFrameLockAndNeverWaitedForLong)
{
    platform::Mutex frameLock;
    FrameStore store;
    ASSERT_TRUE(storeLastUpload(frameLock, store, uploadOutcome(false, "timeout", 42)));
    EXPECT_EQ(store.lastUpload.unixTime, 42);
    EXPECT_STREQ(store.lastUpload.detail, "timeout");
    // The lock is free again.
    ASSERT_TRUE(frameLock.try_lock());
    frameLock.unlock();

    // Another thread holds the lock throughout: the note is given up.
    std::atomic<bool> held = false;
    std::atomic<bool> release = false;
    // The holder takes the lock and keeps it until `release` is set; `held` tells the main thread
    // that the lock is really taken before the store is tried.
    std::thread holder([&] {
        std::lock_guard guard(frameLock);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // `release` is only set after this call, so a storeLastUpload that waited for the lock without
    // limit would never return and the test would hang.
    EXPECT_FALSE(storeLastUpload(frameLock, store, uploadOutcome(true, "", 43)));
    release = true;
    holder.join();
    // The store is read under the lock; its fields must still hold the earlier note (time 42,
    // failed).
    std::lock_guard guard(frameLock);
    EXPECT_EQ(store.lastUpload.unixTime, 42);
    EXPECT_FALSE(store.lastUpload.succeeded);
}

} // namespace
