// A plug-in that compiles the runtime in and logs through it.
#include <string>

#include "Log.h"

extern "C" void ModuleLog(int count, unsigned long bigBytes)
{
    for (int i = 0; i < count; ++i)
        LogMsg(3, "module record %d", i);
    if (bigBytes != 0) {
        const std::string data(bigBytes, 'Z');
        Log(3, data.data(), data.size(), "module big");
    }
}

extern "C" bool ModuleFlush(unsigned ms)
{
    return LogFlush(ms);
}
