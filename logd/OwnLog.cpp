// The log service has no log client: what the runtime logs inside it
// becomes an own line of its log file.
#include <cstdarg>
#include <cstdio>

#include "Log.h"
#include "LogFile.h"

std::atomic<uint32_t> g_ulErrorCount{0};
CLogFile* g_ownLog = nullptr;

namespace {

void OwnLine(const char* format, va_list args)
{
    char text[2048];
    if (std::vsnprintf(text, sizeof(text), format, args) < 0)
        return;
    if (g_ownLog != nullptr)
        g_ownLog->InternalLog(text);
    else
        std::fprintf(stderr, "%s\n", text);
}

} // namespace

void LogMsg(unsigned, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OwnLine(format, args);
    va_end(args);
}

void Log(unsigned, const void*, unsigned long, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OwnLine(format, args);
    va_end(args);
}

void LogRaw(unsigned, const void*, unsigned long) {}
