// The log service's settings: the settings file, its defaults, the mode of
// each record level, and the settings document offered to tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "LogLevels.h"

class CPropertyHandler;

// The log file settings, in the units they are stored in.
struct FileSettings {
    std::string directory;  // absolute
    unsigned sizeMB = 0;
    unsigned hexKB = 0;
    unsigned b64KB = 0;
    unsigned count = 1;
    bool compression = true;

    uint64_t SizeLimit() const { return static_cast<uint64_t>(sizeMB) * 1048576u; }
    uint64_t HexLimit() const { return static_cast<uint64_t>(hexKB) * 1024u; }
    uint64_t B64Limit() const { return static_cast<uint64_t>(b64KB) * 1024u; }
};

// Limits of what a save accepts and a read applies.
constexpr unsigned kMaxBackupCount = 999;

// The settings document (component-UI grammar) that tools present.
extern const char LogConfig_xml[];

class CLogSettings {
public:
    CLogSettings();
    ~CLogSettings();

    // The settings store, loaded on first use and kept.
    CPropertyHandler& Store();

    // The file settings; missing ones are written with their defaults. A
    // size or count of 0 reads as 1, a count above the limit as the limit.
    FileSettings GetFileProperties();

    // The mode of a level (a level not in the table: none) and its tag;
    // a missing or unknown level setting is written with its default. The
    // modes are read from the store once and kept until Changed().
    unsigned GetLogProperty(unsigned level, const char** tag);
    // The store was changed: the modes are read from it again.
    void Changed() { m_modesKnown = 0; }

    // "<xmlroot>", the top-level properties, "</xmlroot>".
    std::string ReadProperties();

    // The default log directory, created when missing.
    static std::string DefaultDirectory();

private:
    unsigned ReadLogProperty(const LevelType& type);

    std::unique_ptr<CPropertyHandler> m_store;
    // The mode of each entry of g_pLevelTypes, read once (bit i: known).
    unsigned m_modesKnown = 0;
    unsigned m_modes[kLevelTypes] = {};
};
