// Log client: every process but the log service sends its records to the
// log service, one connection per record.
//
// A record of a level the service does not write (its level settings say
// "None") is dropped at once, before it is formatted. Any other record is
// formatted, copied into a bounded queue and sent by one of a few background
// sender threads per process; the records of one thread are sent in the
// order they were made. No caller ever waits for the log service: a record
// that finds the queue full is lost at once. A record that cannot be queued
// or delivered is counted in g_ulErrorCount and reported as "%d messages lost" (level 0)
// after the next record that gets through, or at the end of the process.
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

// Whether the log service writes records of this level, as far as its
// settings were read (until then: true). One atomic read.
bool LogLevelWanted(unsigned level);

// Builds one record and hands it over for sending; true when handed over
// (or not wanted at its level).
bool DumpMessage(unsigned level, const void* data, unsigned long length, const char* text);
// Body of a background sender thread (its argument is the sender's queue,
// as the client passes it): sends queued records until the senders are
// stopped.
void LogThread(void* lane);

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
