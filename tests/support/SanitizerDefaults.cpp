// What the sanitizers read at start-up, linked into every test program; it
// only matters in sanitizer builds. The suppression lists are those of
// tests/support/*.supp, which the tests also hand to the programs they start
// (see tests/CMakeLists.txt).
#include "SanitizerDefaults.h"

extern "C" const char* __lsan_default_suppressions()
{
    return sentrel::testing::kLeakSuppressions;
}

extern "C" const char* __tsan_default_suppressions()
{
    return sentrel::testing::kThreadSuppressions;
}

// GLib and libusb are built without frame pointers: the stacks of their
// allocations, which the leak suppressions match, are found only with the
// slow unwinder.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

// A report names both stacks of a race, and a UB report its whole stack.
extern "C" const char* __tsan_default_options()
{
    return "second_deadlock_stack=1:history_size=4";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1";
}
