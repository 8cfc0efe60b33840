// A module for the run-time loading test: one exported C function and no
// C++ run-time state, so nothing keeps it loaded after dlclose.

extern "C" __attribute__((visibility("default"))) int platformTestModuleAnswer(int x)
{
    return x * 2 + 1;
}
