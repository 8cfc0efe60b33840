#pragma once
// Loading the windowed face from the module beside the program. Only a
// windowed run calls this, so a headless one never maps Qt.

#include "app/WindowFace.h"
#include "platform/Module.h"
#include "platform/Result.h"

#include <filesystem>
#include <memory>

namespace app {

// The face and the module its code lives in. The face goes first.
class LoadedWindowFace {
public:
    LoadedWindowFace(platform::Module module, std::unique_ptr<WindowFace> face)
        : module_(std::move(module))
        , face_(std::move(face))
    {
    }
    WindowFace& face() { return *face_; }

private:
    platform::Module module_;
    std::unique_ptr<WindowFace> face_; // declared after module_: destroyed before the unload
};

// Loads `folder`/Sentrel_RevUvorad_window.so and makes its face (see
// MakeWindowFace). The failure names the module and the reason.
platform::Result<LoadedWindowFace> loadWindowFace(const std::filesystem::path& folder, int* argc, char** argv);

} // namespace app
