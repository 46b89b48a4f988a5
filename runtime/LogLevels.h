// Record levels and the modes the log service writes them with: the table
// the service keeps its level settings by, shared with the log client,
// which reads the same settings to skip records the service would not write.
#pragma once

#include <string>

// What is written of a record: bit 0 its text, bit 1 its data.
enum : unsigned {
    LOG_MODE_NONE = 0,
    LOG_MODE_TEXT = 1,
    LOG_MODE_DATA = 2,
    LOG_MODE_FULL = 3,
};

struct LevelType {
    unsigned level;
    const char* tag;
    const char* key;  // its setting
    unsigned defaultMode;
};
constexpr unsigned kLevelTypes = 7;
extern const LevelType g_pLevelTypes[kLevelTypes];

// The entry of a level in g_pLevelTypes; -1 for a level not in it (the
// service writes no record of such a level).
int LevelIndex(unsigned level);

const char* ModeName(unsigned mode);
// LOG_MODE_* for "None", "Text", "Data" or "Full"; -1 for anything else.
int ModeFromName(const std::string& name);

// The mode of a level from the settings: "/Log.Enable" (null when not set)
// and the level's own setting (null when not set). "False" turns every
// level off; a missing or unknown value means the level's default.
unsigned LevelMode(const LevelType& type, const std::string* enable, const std::string* value);
