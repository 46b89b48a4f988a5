// A system with no thread to spare, preloaded into a daemon (LD_PRELOAD):
// while the file named by VELTRA_THREAD_FAIL exists, every thread creation
// fails with EAGAIN, as when the process or the system is at its limit.
// Threads already running are not touched.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* argument)
{
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* flag = std::getenv("VELTRA_THREAD_FAIL");
    if (real == nullptr || (flag != nullptr && ::access(flag, F_OK) == 0))
        return EAGAIN;
    return real(thread, attr, start, argument);
}

} // extern "C"
