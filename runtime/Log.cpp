#include "Log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "LogPipe.h"

std::atomic<uint32_t> g_ulErrorCount{0};
std::atomic<uint32_t> g_ulThreadCount{0};

namespace {

_NRVLOG_HEADER MakeHeader(uint32_t type, unsigned level, uint32_t textLength, uint32_t dataLength)
{
    timeval now;
    gettimeofday(&now, nullptr);
    _NRVLOG_HEADER h{};
    h.seconds = now.tv_sec;
    h.microseconds = now.tv_usec;
    h.processId = static_cast<uint32_t>(getpid());
    h.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    h.messageType = type;
    h.level = level;
    h.textLength = textLength;
    h.dataLength = dataLength;
    return h;
}

void ReportLost()
{
    const uint32_t lost = g_ulErrorCount.exchange(0);
    if (lost != 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "%d messages lost", static_cast<int>(lost));
        DumpMessage(0, nullptr, 0, text);
    }
}

} // namespace

bool DumpMessage(unsigned level, const void* data, unsigned long length, const char* text)
{
    if (data == nullptr)
        length = 0;
    const size_t textLength = text ? std::strlen(text) : 0;
    const _NRVLOG_HEADER h = MakeHeader(NRVLOG_RECORD, level, static_cast<uint32_t>(textLength),
                                        static_cast<uint32_t>(length));
    CLogPipe pipe;
    if (!pipe.OpenPipe(1) || !pipe.Write(&h, sizeof(h)) || !pipe.Write(text, textLength) ||
        !pipe.Write(data, length)) {
        g_ulErrorCount.fetch_add(1);
        return false;
    }
    return true;
}

void LogThread(void*) {}

void LogMsg(unsigned level, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (DumpMessage(level, nullptr, 0, text))
        ReportLost();
}

void Log(unsigned level, const void* data, unsigned long length, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (DumpMessage(level, data, length, text))
        ReportLost();
}

void LogRaw(unsigned level, const void* data, unsigned long length)
{
    if (DumpMessage(level, data, length, ""))
        ReportLost();
}

std::string GetString(unsigned)
{
    return std::string();
}

std::string GetLogConfig()
{
    return GetString(NRVLOG_READ_SETTINGS_DOCUMENT);
}

std::string GetLogSettings()
{
    return GetString(NRVLOG_READ_SETTINGS);
}

uint32_t SetLogSettings(std::string)
{
    return 111;
}
