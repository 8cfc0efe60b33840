#pragma once
// How a live session answers its source's request for data. The app source
// asks again only after a buffer has been pushed: a request answered with
// nothing freezes every client of the session for good. So a unit that
// cannot be had (empty, no memory, the framer threw) is skipped and the next
// one tried; a source that keeps failing is ended, so its clients see the
// end of the stream and reconnect.

#include <functional>

#include <gst/app/gstappsrc.h>

namespace streaming {

enum class UnitResult {
    Pushed, // a buffer went to the source
    Skipped, // this unit could not be had; try the next
    Stopped, // the source is being stopped: push nothing more
};

// Skips in a row after which the stream is ended.
inline constexpr int kMaxSkippedUnits = 50;

// Calls `pushUnit` until it pushes or stops; after kMaxSkippedUnits skips
// in a row, ends the stream (end-of-stream on `appsrc`). An exception from
// `pushUnit` counts as a skip. On the source's streaming thread.
void feedOneUnit(GstAppSrc* appsrc, const std::function<UnitResult()>& pushUnit, const char* sessionName) noexcept;

} // namespace streaming
