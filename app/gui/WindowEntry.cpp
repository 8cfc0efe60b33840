// The window module's one exported symbol: everything else in it, Qt and
// the window code, stays private to the module.

#include "app/WindowFace.h"
#include "app/gui/QtUi.h"
#include "platform/Log.h"

#include <exception>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) app::WindowFace* sentrel_make_window_face(int* argc, char** argv)
{
    try {
        return new app::gui::QtUi(*argc, argv);
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Error, "app", "the windows could not start: %s", e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, "app", "the windows could not start");
    }
    return nullptr;
}

static_assert(std::is_same_v<decltype(sentrel_make_window_face), app::MakeWindowFace>);
