#include "capture/FrameStore.h"

FrameStore* FrameStore::instance()
{
    // Never destroyed: threads and loaded modules may still hold the pointer
    // while the process exits.
    static FrameStore* const store = new FrameStore;
    return store;
}
