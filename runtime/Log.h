// Log client: every process but the log service sends its records to the
// log service, one connection per record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LogProtocol.h"

// Records not delivered since the last report, and sends still pending.
extern std::atomic<uint32_t> g_ulErrorCount;
extern std::atomic<uint32_t> g_ulThreadCount;

void LogMsg(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(unsigned level, const void* data, unsigned long length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogRaw(unsigned level, const void* data, unsigned long length);

// Builds one record and hands it over for sending; true when handed over.
bool DumpMessage(unsigned level, const void* data, unsigned long length, const char* text);
// Body of an asynchronous send.
void LogThread(void* message);

// Log settings requests.
std::string GetLogConfig();                 // settings UI document, or empty
std::string GetLogSettings();               // current settings, or empty
std::string GetString(unsigned type);
uint32_t SetLogSettings(std::string document);
