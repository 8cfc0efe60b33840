// The owner of GLib and GStreamer references: each reference it holds is
// given back exactly once, by the call that fits its kind, and moves with
// the owner.

#include "streaming/GRef.h"
#include "tests/streaming/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <utility>

#include <gst/rtsp-server/rtsp-server.h>

namespace {

using sentrel::testing::initGStreamer;
using streaming::GRef;

void countFinalized(gpointer count, GObject*)
{
    ++*static_cast<int*>(count);
}

void countMiniFinalized(gpointer count, GstMiniObject*)
{
    ++*static_cast<int*>(count);
}

TEST(GRef, GivesBackOneReferenceOnceAndMovesIt)
{
    initGStreamer();
    int finalized = 0;
    {
        GRef<GstRTSPMountPoints> owner(gst_rtsp_mount_points_new());
        g_object_weak_ref(G_OBJECT(owner.get()), countFinalized, &finalized);
        GRef<GstRTSPMountPoints> moved(std::move(owner));
        EXPECT_EQ(owner, nullptr);
        {
            const GRef<GstRTSPMountPoints> second = streaming::newRef(moved.get());
            EXPECT_EQ(G_OBJECT(moved.get())->ref_count, 2u);
        }
        EXPECT_EQ(G_OBJECT(moved.get())->ref_count, 1u);
        EXPECT_EQ(finalized, 0);
    }
    EXPECT_EQ(finalized, 1);
}

TEST(GRef, OwnsANewElementsFloatingReference)
{
    initGStreamer();
    int finalized = 0;
    {
        const GRef<GstElement> element = streaming::sinkRef(gst_element_factory_make("identity", nullptr));
        ASSERT_TRUE(element);
        EXPECT_FALSE(g_object_is_floating(element.get()));
        g_object_weak_ref(G_OBJECT(element.get()), countFinalized, &finalized);
        // A bin takes a reference of its own and gives it back when it goes.
        const GRef<GstElement> bin = streaming::sinkRef(gst_bin_new(nullptr));
        ASSERT_TRUE(gst_bin_add(GST_BIN(bin.get()), element.get()));
        EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element.get()), 2);
    }
    EXPECT_EQ(finalized, 1);
}

TEST(GRef, GivesBackMiniObjectsAndSources)
{
    initGStreamer();
    int finalized = 0;
    {
        GRef<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, 16, nullptr));
        gst_mini_object_weak_ref(GST_MINI_OBJECT_CAST(buffer.get()), countMiniFinalized, &finalized);
        GRef<GstBuffer> moved = std::move(buffer);
        EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(moved.get()), 1);
        const GRef<GstCaps> caps(gst_caps_new_empty_simple("video/x-h264"));
        EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(caps.get()), 1);
    }
    EXPECT_EQ(finalized, 1);

    bool destroyed = false;
    {
        const GRef<GMainContext> context(g_main_context_new());
        const streaming::AttachedSource source(g_idle_source_new());
        g_source_set_callback(
            source.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, &destroyed,
            [](gpointer flag) { *static_cast<bool*>(flag) = true; });
        g_source_attach(source.get(), context.get());
        EXPECT_FALSE(destroyed);
    }
    // Detached with its owner: its callback can no longer run.
    EXPECT_TRUE(destroyed);
}

} // namespace
