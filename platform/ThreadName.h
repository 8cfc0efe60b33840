#pragma once
// Names the calling thread, as top, perf and /proc/PID/task show it: the
// kernel keeps 15 characters.

#include <pthread.h>

namespace platform {

inline void nameThisThread(const char* name) noexcept
{
    pthread_setname_np(pthread_self(), name);
}

} // namespace platform
