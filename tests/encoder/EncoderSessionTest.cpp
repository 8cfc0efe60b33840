// The encoder's owner: every encoder the library opens is closed exactly
// once, whichever way its session ends. The library's real open and close
// run underneath counting ones.

#include "encoder/EncoderSession.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace {

using encoder::EncoderSession;
using encoder::EncoderSettings;
using sentrel::testing::ScratchFolder;

// What the library was asked to open and close; one test at a time.
struct Ledger {
    // Handles in the order countingOpen found them set on a context, and in the order
    // countingClose received them.
    std::vector<OrviEncoder*> opened;
    std::vector<OrviEncoder*> closed;
};
// Shared by the two counting functions, which have no state of their own. The fixture's
// constructor empties it before each test.
Ledger ledger;

// Passes every argument on to the library's encoderOpen. It records a handle only when the open
// left one in context->handle, so a refused open adds nothing to the ledger.
std::int32_t countingOpen(EncoderContext* context, std::int32_t width, std::int32_t height, std::int32_t frameRate,
    std::int32_t keymin, std::int32_t keymax, float qcomp, std::int32_t bitrateKbps, const char* fileName)
{
    const std::int32_t output
        = encoderOpen(context, width, height, frameRate, keymin, keymax, qcomp, bitrateKbps, fileName);
    if (context->handle)
        ledger.opened.push_back(context->handle);
    return output;
}

// The handle is recorded before the library closes it. A handle closed twice would appear twice,
// and expectEachClosedOnce would catch that.
void countingClose(OrviEncoder* handle)
{
    ledger.closed.push_back(handle);
    encoderClose(handle);
}

// Given to EncoderSession::open in place of the library's own operations.
// TheCloseCompletesAnUnfinishedFile uses the one-argument open and runs unobserved.
constexpr encoder::EncoderOperations kCounting { countingOpen, countingClose };

// These are the live stream's settings. With fileName left unset, an open session reports
// kEncoderOutputSlots.
EncoderSettings live()
{
    EncoderSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frameRate = 10;
    settings.keymin = 50;
    settings.keymax = 100;
    settings.qcomp = 0.6f;
    settings.bitrateKbps = 150;
    return settings;
}

class EncoderSessionTest : public ::testing::Test {
protected:
    EncoderSessionTest() { ledger = {}; }
    // Every encoder opened was closed, each once.
    void expectEachClosedOnce()
    {
        // Both lists are copied and sorted, so the order of closing does not matter. Equality then
        // requires each opened handle to be closed exactly once and nothing else to be closed.
        auto opened = ledger.opened;
        auto closed = ledger.closed;
        std::sort(opened.begin(), opened.end());
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, opened);
    }
};

TEST_F(EncoderSessionTest, ARefusedOpenClosesNothing)
{
    // Both opens are refused, one for an odd width and one for a file in a folder that does not
    // exist. Because no handle was set, the session must not call close for either.
    EncoderSettings odd = live();
    odd.width = 321;
    EXPECT_FALSE(EncoderSession::open(odd, kCounting));
    ScratchFolder folder;
    EncoderSettings unwritable = live();
    unwritable.fileName = (folder / "missing-folder" / "clip.mp4").string();
    EXPECT_FALSE(EncoderSession::open(unwritable, kCounting));
    EXPECT_TRUE(ledger.opened.empty());
    EXPECT_TRUE(ledger.closed.empty());
}

TEST_F(EncoderSessionTest, ClosesOnceWhenDestroyedWhileOpen)
{
    {
        auto session = EncoderSession::open(live(), kCounting);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->output(), kEncoderOutputSlots);
        EXPECT_EQ(session->handle(), session->context().handle);
        ASSERT_EQ(ledger.opened.size(), 1u);
        EXPECT_TRUE(ledger.closed.empty());
    }
    EXPECT_EQ(ledger.closed.size(), 1u);
    expectEachClosedOnce();
}

TEST_F(EncoderSessionTest, AMovedFromSessionClosesNothing)
{
    std::optional<EncoderSession> first = EncoderSession::open(live(), kCounting);
    ASSERT_TRUE(first);
    EncoderContext* context = &first->context();
    // Moving transfers the encoder. Resetting the emptied optional afterwards destroys a session
    // that holds nothing, and the ledger shows that this calls no close.
    EncoderSession moved(std::move(*first));
    // The context did not move: pointers into it stay good.
    EXPECT_EQ(&moved.context(), context);
    first.reset();
    EXPECT_TRUE(ledger.closed.empty());

    std::optional<EncoderSession> second = EncoderSession::open(live(), kCounting);
    ASSERT_TRUE(second);
    // Taking another's encoder closes the one held before.
    moved = std::move(*second);
    ASSERT_EQ(ledger.closed.size(), 1u);
    EXPECT_EQ(ledger.closed[0], ledger.opened[0]);
    // second was emptied by the move, so destroying it adds no close.
    second.reset();
    EXPECT_EQ(ledger.closed.size(), 1u);
    {
        // Destroying the last holder closes the second encoder, making two closes for two opens.
        const EncoderSession last = std::move(moved);
    }
    EXPECT_EQ(ledger.closed.size(), 2u);
    expectEachClosedOnce();
}

// Through the real library alone: the close that ends the session completes
// a file nobody finished.
TEST_F(EncoderSessionTest, TheCloseCompletesAnUnfinishedFile)
{
    ScratchFolder folder;
    EncoderSettings settings = live();
    settings.fileName = (folder / "clip.mp4").string();
    {
        auto session = EncoderSession::open(settings);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->output(), kEncoderOutputFile);
        cv::Mat grey(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));
        IplImage image = cvIplImage(grey);
        // Ten pictures are written to the file with indices 0 to 9. encoderFinish is never called,
        // so only the session's close ends the file.
        for (int i = 0; i < 10; ++i) {
            session->context().inputImage = &image;
            EncoderPicture* picture = encoderPicture(&session->context());
            ASSERT_NE(picture, nullptr);
            ASSERT_EQ(encoderEncode(&session->context(), picture, session->output(), i), 1);
        }
        // The header points into grey. grey and image are destroyed before session, so inputImage
        // is cleared here to keep the session from holding a pointer to them at its close.
        session->context().inputImage = nullptr;
    }
    // A count of 10 shows that every encoded picture reached the finished file.
    const auto probe = sentrel::testing::probeVideo(settings.fileName);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 10);
}

} // namespace
