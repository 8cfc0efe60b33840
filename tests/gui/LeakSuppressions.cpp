// Qt asks libdbus whether a desktop tray host is on the session bus; libdbus
// keeps a buffer from that for the process's life, which LeakSanitizer
// reports at exit. Nothing of ours allocates there.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
