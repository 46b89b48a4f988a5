// Wire format of the log record protocol (client and log service).
#pragma once

#include <cstddef>
#include <cstdint>

// Every message starts with this 40-byte header, the same on every processor
// and word size, in host (little-endian) order.
struct _NRVLOG_HEADER {
    int64_t seconds;        // sender's wall clock
    int64_t microseconds;
    uint32_t processId;
    uint32_t threadId;      // kernel thread id
    uint32_t messageType;   // one of the NRVLOG_* types below
    uint32_t level;         // record level; 0 in requests
    uint32_t textLength;    // text bytes that follow the header
    uint32_t dataLength;    // data bytes that follow the text
};
static_assert(sizeof(_NRVLOG_HEADER) == 40, "log header is 40 bytes");
static_assert(offsetof(_NRVLOG_HEADER, processId) == 16, "log header layout");
static_assert(offsetof(_NRVLOG_HEADER, dataLength) == 36, "log header layout");

enum : uint32_t {
    NRVLOG_RECORD = 0,
    NRVLOG_READ_SETTINGS_DOCUMENT = 1,
    NRVLOG_READ_SETTINGS = 2,
    NRVLOG_SAVE_SETTINGS = 3,
};

// Record levels.
enum : unsigned {
    NRVLOG_LEVEL_ERROR = 0,
    NRVLOG_LEVEL_VERSION = 4,
    NRVLOG_LEVEL_ALWAYS = 999,
};
