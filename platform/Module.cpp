#include "platform/Module.h"

#include <dlfcn.h>

namespace platform {

std::optional<Module> Module::load(const std::string& fileName, std::string* errorText)
{
    // dlopen searches the library path for names without a slash; "./"
    // makes it take the working directory instead.
    const std::string path = fileName.find('/') == std::string::npos ? "./" + fileName : fileName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (errorText) {
            const char* message = ::dlerror();
            *errorText = message ? message : "cannot load " + path;
        }
        return std::nullopt;
    }
    return Module(handle);
}

Module& Module::operator=(Module&& other) noexcept
{
    if (this != &other) {
        if (handle_)
            ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Module::~Module()
{
    if (handle_)
        ::dlclose(handle_);
}

void* Module::symbol(const char* name) const noexcept
{
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

} // namespace platform
