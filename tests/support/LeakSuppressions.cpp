// Leaks that LeakSanitizer reports at exit from libraries we call but do
// not own; nothing of ours allocates there. Linked into every test program,
// it only matters in sanitizer builds.
//  - GLib allocates a buffer in its library constructor (reported from
//    _dl_init) and keeps it for the process's life.
//  - Qt asks libdbus whether a tray host is on the session bus; libdbus
//    keeps a buffer from that.
//  - OpenCV's capture backends enumerate USB devices through libusb, which
//    keeps the device list.
// GLib and libusb are built without frame pointers: their stacks are found
// only with the slow unwinder.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n"
           "leak:libdbus-1.so\n"
           "leak:libusb-1.0.so\n"
           "leak:libopencv_videoio.so\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
