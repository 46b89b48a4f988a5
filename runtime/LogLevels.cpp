/*
 * Resolves record levels and settings text to write modes using only constant tables and the
 * caller's arguments, so no call depends on an earlier one.
 */
#include "LogLevels.h"

const LevelType g_pLevelTypes[kLevelTypes] = {
    {0, "!!!", "/Log.Critical", LOG_MODE_FULL},
    {1, "API", "/Log.RavlinAPI", LOG_MODE_FULL},
    {2, "PRT", "/Log.Port", LOG_MODE_FULL},
    {3, "CLI", "/Log.Client", LOG_MODE_TEXT},
    {4, "SVR", "/Log.Server", LOG_MODE_TEXT},
    {5, "SPL", "/Log.Spooler", LOG_MODE_TEXT},
    {999, "---", "/Log.Debug", LOG_MODE_NONE},
};

int LevelIndex(unsigned level)
{
    // A level is not its index: 999 sits at index 6.
    for (unsigned i = 0; i < kLevelTypes; ++i)
        if (g_pLevelTypes[i].level == level)
            return static_cast<int>(i);
    return -1;
}

const char* ModeName(unsigned mode)
{
    // Order must follow the LOG_MODE_* values, which index it; the mask keeps any mode in range,
    // so 5 gives "Text".
    static const char* const names[] = {"None", "Text", "Data", "Full"};
    return names[mode & 3];
}

int ModeFromName(const std::string& name)
{
    for (unsigned mode = LOG_MODE_NONE; mode <= LOG_MODE_FULL; ++mode)
        if (name == ModeName(mode))
            return static_cast<int>(mode);
    return -1;
}

unsigned LevelMode(const LevelType& type, const std::string* enable, const std::string* value)
{
    // Case matters: "false" does not switch the level off.
    if (enable != nullptr && *enable == "False")
        return LOG_MODE_NONE;
    if (value != nullptr) {
        // "None" yields 0, a valid mode, so only a negative result falls through to the default.
        const int mode = ModeFromName(*value);
        if (mode >= 0)
            return static_cast<unsigned>(mode);
    }
    return type.defaultMode;
}
