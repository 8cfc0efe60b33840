#include "streaming/UnitFeed.h"

#include <cstdio>
#include <exception>

namespace streaming {

void feedOneUnit(GstAppSrc* appsrc, const std::function<UnitResult()>& pushUnit, const char* sessionName) noexcept
{
    for (int skipped = 0; skipped < kMaxSkippedUnits; ++skipped) {
        UnitResult result = UnitResult::Skipped;
        try {
            result = pushUnit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "streaming: session \"%s\": a unit is skipped: %s\n", sessionName, e.what());
        } catch (...) {
            std::fprintf(stderr, "streaming: session \"%s\": a unit is skipped\n", sessionName);
        }
        if (result != UnitResult::Skipped)
            return;
    }
    std::fprintf(
        stderr, "streaming: session \"%s\" cannot be fed; it ends so that its clients reconnect\n", sessionName);
    gst_app_src_end_of_stream(appsrc);
}

} // namespace streaming
