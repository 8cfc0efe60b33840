// GLib allocates a buffer in its library constructor and keeps it for the
// process's life; LeakSanitizer reports it from _dl_init. Nothing of ours
// allocates there. Its stack is found only with the slow unwinder (GLib is
// built without frame pointers).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
