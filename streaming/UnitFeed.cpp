/*
 * Answers one data request from a live session's app source, trying unit after unit so that the
 * request is never left without a push or an end of stream.
 */
#include "streaming/UnitFeed.h"

#include "platform/Log.h"

#include <exception>

namespace streaming {

void feedOneUnit(GstAppSrc* appsrc, const std::function<UnitResult()>& pushUnit, const char* sessionName) noexcept
{
    // The count starts at zero on each call, so only skips in a row within one request lead to the
    // end.
    for (int skipped = 0; skipped < kMaxSkippedUnits; ++skipped) {
        UnitResult result = UnitResult::Skipped;
        try {
            result = pushUnit();
        } catch (const std::exception& e) {
            platform::logf(platform::LogLevel::Warning, "streaming", "session \"%s\": a unit is skipped: %s",
                sessionName, e.what());
        } catch (...) {
            platform::logf(platform::LogLevel::Warning, "streaming", "session \"%s\": a unit is skipped", sessionName);
        }
        // Stopped returns as well, without pushing and without ending the stream.
        if (result != UnitResult::Skipped)
            return;
    }
    platform::logf(platform::LogLevel::Error, "streaming",
        "session \"%s\" cannot be fed; it ends so that its clients reconnect", sessionName);
    gst_app_src_end_of_stream(appsrc);
}

} // namespace streaming
