#pragma once
// A shared object loaded at run time (the program's CGI modules), unloaded
// when its Module object goes away.

#include <string>
#include <utility>

#include "platform/Result.h"

namespace platform {

class Module {
public:
    // Loads fileName with every symbol resolved at once and kept private to
    // the module. A bare file name (no "/") is looked up in the current
    // working directory only, never in the system's library path: the
    // program's modules lie in its own folder. A failure carries the
    // loader's message.
    static Result<Module> load(const std::string& fileName);

    Module(Module&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr))
    {
    }
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    // The address of an exported symbol, or nullptr when the module has none
    // of that name. Valid while this Module lives.
    void* symbol(const char* name) const noexcept;

    // symbol() as a function pointer of type Function.
    template <class Function> Function* function(const char* name) const noexcept
    {
        return reinterpret_cast<Function*>(symbol(name));
    }

private:
    explicit Module(void* handle) noexcept
        : handle_(handle)
    {
    }

    void* handle_ = nullptr; // from dlopen, owned
};

} // namespace platform
