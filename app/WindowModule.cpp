/*
 * Opens the window module in the given folder, looks up its entry point and calls it to build the
 * face; failure at any of these three steps returns a Failure that says which one.
 */
#include "app/WindowModule.h"

#include <string>

namespace app {

platform::Result<LoadedWindowFace> loadWindowFace(const std::filesystem::path& folder, int* argc, char** argv)
{
    const std::string path = (folder / kWindowModuleName).string();
    auto module = platform::Module::load(path);
    if (!module)
        return platform::Failure { "the window module cannot be loaded: " + module.error() };
    auto* make = module->function<MakeWindowFace>(kMakeWindowFaceName);
    if (make == nullptr)
        return platform::Failure { path + " has no " + kMakeWindowFaceName };
    // Owned at once; LoadedWindowFace keeps it beside the module, whose code it runs.
    std::unique_ptr<WindowFace> face(make(argc, argv));
    if (!face)
        return platform::Failure { "the windows could not start" };
    return LoadedWindowFace(std::move(*module), std::move(face));
}

} // namespace app
