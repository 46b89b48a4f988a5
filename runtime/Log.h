// Log client: every process but the log service sends its records to the
// log service, one connection per record.
//
// The caller is never held up: a record is formatted, copied into a bounded
// queue and sent by one background sender thread per process, in the order
// the records were queued. A record that cannot be queued or delivered is
// counted in g_ulErrorCount and reported as "%d messages lost" (level 0)
// after the next record that gets through.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LogProtocol.h"

// Records not delivered since the last report, and sends still pending
// (queued or in flight).
extern std::atomic<uint32_t> g_ulErrorCount;
extern std::atomic<uint32_t> g_ulThreadCount;

// Text is cut to 2047 characters. Null data counts as no data.
void LogMsg(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(unsigned level, const void* data, unsigned long length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogRaw(unsigned level, const void* data, unsigned long length);

// Builds one record and hands it over for sending; true when handed over.
bool DumpMessage(unsigned level, const void* data, unsigned long length, const char* text);
// Body of the background sender thread: sends queued records until the
// sender is stopped.
void LogThread(void* unused);

// Waits up to ms for every pending send to finish; true when none is left.
bool LogFlush(unsigned ms);

// Log settings requests; each waits a bounded time for the service.
std::string GetLogConfig();                 // settings UI document, or empty
std::string GetLogSettings();               // current settings, or empty
std::string GetString(unsigned type);
// The service's result; 111 when the service cannot be reached; another
// system error number when the exchange fails (ECONNRESET when the service
// closed without answering).
uint32_t SetLogSettings(std::string document);
