// Sanitizer builds only. Every component compiles the runtime in and, inside
// the daemon, binds to the daemon's copy of it: the duplicate definitions of
// the runtime's globals are the plug-in model, not a fault, so the address
// sanitizer's check for them is off in every process built from the runtime.
// Weak, so that a program may give options of its own.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}

// The undefined-behaviour sanitizer's runtime keeps type data for every
// plug-in a process loads, for the life of the process; the leak check
// would report it at exit.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions()
{
    return "leak:libubsan.so\n";
}
#endif

// A forked child that logs starts a log sender of its own (the log client
// is built for that, and the C library allows it); this sanitizer's default
// is to end such a child as soon as it starts a thread.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((weak)) const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif
