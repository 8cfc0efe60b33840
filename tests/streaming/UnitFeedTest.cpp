// A live source's answer to its streaming thread: units that cannot be had
// are skipped and the stream goes on; a source that keeps failing ends its
// stream instead of freezing its clients.

#include "streaming/UnitFeed.h"
#include "streaming/HandOff.h"
#include "tests/streaming/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gst/app/gstappsrc.h>

namespace {

using streaming::UnitResult;

struct Outcome {
    int buffers = 0;
    bool ended = false; // end of stream reached the sink
};

// appsrc ! fakesink for up to `limit`, each request answered through
// feedOneUnit with `unit(n)` for the n-th attempt: Pushed pushes a buffer.
Outcome run(const std::function<UnitResult(int attempt)>& unit, int wantedBuffers, std::chrono::seconds limit)
{
    sentrel::testing::initGStreamer();
    GstElement* pipeline
        = gst_parse_launch("appsrc name=src format=time ! fakesink name=sink signal-handoffs=true", nullptr);
    EXPECT_TRUE(pipeline);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");

    struct State {
        const std::function<UnitResult(int)>* unit;
        std::atomic<int> attempts { 0 };
        std::atomic<int> buffers { 0 };
    } state { &unit };
    // GStreamer's threads take the state under locks ThreadSanitizer cannot
    // see: the hand-offs are marked.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
        const streaming::HandOffScope handOff(data);
        ++static_cast<State*>(data)->buffers;
    }),
        &state);
    g_signal_connect(src, "need-data", G_CALLBACK(+[](GstAppSrc* appsrc, guint, gpointer data) {
        auto* s = static_cast<State*>(data);
        const streaming::HandOffScope handOff(s);
        streaming::feedOneUnit(
            appsrc,
            [&] {
                const UnitResult result = (*s->unit)(s->attempts++);
                if (result == UnitResult::Pushed)
                    gst_app_src_push_buffer(appsrc, gst_buffer_new_allocate(nullptr, 16, nullptr));
                return result;
            },
            "test");
    }),
        &state);

    streaming::handOffPassed(&state);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && state.buffers < wantedBuffers) {
        if (GstMessage* message = gst_bus_timed_pop_filtered(bus, 50 * GST_MSECOND, GST_MESSAGE_EOS)) {
            outcome.ended = true;
            gst_message_unref(message);
            break;
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    streaming::handOffReceived(&state);
    outcome.buffers = state.buffers;
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return outcome;
}

TEST(UnitFeed, SkippedUnitsDoNotStopTheStream)
{
    struct Case {
        const char* name;
        std::function<UnitResult(int)> unit;
    };
    const Case cases[] = {
        { "every other unit empty", [](int n) { return n % 2 ? UnitResult::Skipped : UnitResult::Pushed; } },
        { "the first units fail", [](int n) { return n < 40 ? UnitResult::Skipped : UnitResult::Pushed; } },
        { "the framer throws now and then",
            [](int n) {
                if (n % 3 == 1)
                    throw std::runtime_error("no memory");
                return UnitResult::Pushed;
            } },
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.unit, 30, std::chrono::seconds(10));
        EXPECT_GE(outcome.buffers, 30) << c.name;
        EXPECT_FALSE(outcome.ended) << c.name;
    }
}

TEST(UnitFeed, SourceThatKeepsFailingEndsItsStream)
{
    const Outcome outcome = run([](int) { return UnitResult::Skipped; }, 1, std::chrono::seconds(10));
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.buffers, 0);
}

} // namespace
