// The fuzz targets log nowhere: a record queued for a sender thread would
// outlive the input that made it and read as a leak of every run.
#include "Log.h"

std::atomic<uint32_t> g_ulErrorCount{0};
std::atomic<uint32_t> g_ulThreadCount{0};

void LogMsg(unsigned, const char*, ...) {}
void Log(unsigned, const void*, unsigned long, const char*, ...) {}
void LogRaw(unsigned, const void*, unsigned long) {}
bool DumpMessage(unsigned, const void*, unsigned long, const char*)
{
    return true;
}
