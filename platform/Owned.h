#pragma once
// Ownership wrapper for C handles: Owned<T, release> is a unique_ptr that
// calls the library's own release function, so no path can leak the handle.

#include <memory>

namespace platform {

template <auto Release> struct Releaser {
    template <class T> void operator()(T* p) const noexcept
    {
        if (p)
            Release(p);
    }
};

template <class T, auto Release> using Owned = std::unique_ptr<T, Releaser<Release>>;

} // namespace platform
