#pragma once
// One owned reference of a GLib or GStreamer object: given back once, by the
// call that fits its kind, when the owner goes. Move-only. Where a call
// passes our reference on to the library, release() hands it over.

#include "platform/Owned.h"

#include <concepts>

#include <glib-object.h>
#include <gst/gst.h>

namespace streaming {

// GstCaps, GstBuffer, GstRTSPToken...: counted by their GstMiniObject head.
template <class T>
concept GstMiniObjectType = requires(T& object)
{
    {
        object.mini_object
        } -> std::same_as<GstMiniObject&>;
};

template <class T> void unrefG(T* object) noexcept
{
    if constexpr (GstMiniObjectType<T>)
        gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
    else if constexpr (std::same_as<T, GMainContext>)
        g_main_context_unref(object);
    else if constexpr (std::same_as<T, GMainLoop>)
        g_main_loop_unref(object);
    else if constexpr (std::same_as<T, GSource>)
        g_source_unref(object);
    else if (GST_IS_OBJECT(object))
        gst_object_unref(object); // the same count, with GStreamer's tracing
    else
        g_object_unref(object);
}

template <class T> using GRef = platform::Owned<T, unrefG<T>>;

// Takes a reference of our own to an object someone else holds.
template <class T> GRef<T> newRef(T* object) noexcept
{
    if (object)
        g_object_ref(object);
    return GRef<T>(object);
}

// Owns an object that came with a floating reference (a new element).
template <class T> GRef<T> sinkRef(T* object) noexcept
{
    if (object)
        g_object_ref_sink(object);
    return GRef<T>(object);
}

// A source attached to a main context: detached and given back together,
// so its callback never runs after its owner is gone.
inline void detachSource(GSource* source) noexcept
{
    g_source_destroy(source);
    g_source_unref(source);
}
using AttachedSource = platform::Owned<GSource, detachSource>;

} // namespace streaming
