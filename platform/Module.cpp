#include "platform/Module.h"

#include <dlfcn.h>

namespace platform {

Result<Module> Module::load(const std::string& fileName)
{
    // dlopen searches the library path for names without a slash; "./"
    // makes it take the working directory instead.
    const std::string path = fileName.find('/') == std::string::npos ? "./" + fileName : fileName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = ::dlerror();
        return Failure { message ? message : "cannot load " + path };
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
