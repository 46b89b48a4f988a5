/*
 * Reads the log's settings through one property store, created on first use, and puts defaults in
 * place of missing or unusable values. Some corrections are written back to the store, others
 * affect only the returned result. File settings are fetched from the store on each call, while
 * the mode of a level is kept in a cache once it has been read.
 */
#include "Settings.h"

#include <sys/stat.h>

#include "Paths.h"
#include "PropertyHandler.h"

namespace {

constexpr unsigned kDefaultSizeMB = 5;
constexpr unsigned kDefaultHexKB = 1;
constexpr unsigned kDefaultB64KB = 64;
constexpr unsigned kDefaultCount = 1;

// Creates the directory and its missing parents with mode 0755.
void MakeDirectories(const std::string& path)
{
    // Starting at 1 skips the leading slash: "/a/b" gives "/a", then "/a/b" when find returns
    // npos. Results of mkdir are ignored, since parents that already exist make it fail.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty())
            mkdir(part.c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the fallback to the store when the key can't be read, so the setting appears there
// afterwards.
unsigned GetNumber(CPropertyHandler& store, const char* key, unsigned fallback)
{
    unsigned value;
    if (store.Get(key, &value))
        return value;
    store.Set(key, fallback);
    return fallback;
}

} // namespace

CLogSettings::CLogSettings() = default;
CLogSettings::~CLogSettings() = default;

CPropertyHandler& CLogSettings::Store()
{
    if (!m_store)
        m_store.reset(new CPropertyHandler(VeltraPaths::LogSettingsFile().c_str()));
    return *m_store;
}

std::string CLogSettings::DefaultDirectory()
{
    const std::string directory = VeltraPaths::DataDirectory();
    if (!IsDirectory(directory))
        MakeDirectories(directory);
    return directory;
}

// A missing or empty path is stored as the default; a relative one is replaced only in the result.
FileSettings CLogSettings::GetFileProperties()
{
    CPropertyHandler& store = Store();
    FileSettings s;
    if (!store.Get("/Log.Path", &s.directory) || s.directory.empty()) {
        s.directory = DefaultDirectory();
        store.Set("/Log.Path", s.directory);
    }
    // Only an absolute directory is used; anything else means the default.
    if (s.directory[0] != '/')
        s.directory = DefaultDirectory();

    const unsigned sizeMB = GetNumber(store, "/Log.Size", kDefaultSizeMB);
    // Zero becomes 1 in the result only; the stored value stays 0.
    s.sizeMB = sizeMB == 0 ? 1 : sizeMB;
    s.hexKB = GetNumber(store, "/Log.Hex.Limit", kDefaultHexKB);
    s.b64KB = GetNumber(store, "/Log.B64.Limit", kDefaultB64KB);
    // The Base64 limit never ends up below the hex limit: with hex 100 and Base64 64, both become
    // 100, and the raised value is stored.
    if (s.b64KB < s.hexKB) {
        s.b64KB = s.hexKB;
        store.Set("/Log.B64.Limit", s.b64KB);
    }
    const unsigned count = GetNumber(store, "/Log.Count", kDefaultCount);
    s.count = count == 0 ? 1 : (count > kMaxBackupCount ? kMaxBackupCount : count);

    std::string compression;
    // Only the exact text "False" turns compression off; a missing or different value leaves it
    // on.
    s.compression = !(store.Get("/Log.Compression", &compression) && compression == "False");
    return s;
}

unsigned CLogSettings::GetLogProperty(unsigned level, const char** tag)
{
    const int i = LevelIndex(level);
    if (i < 0) {
        *tag = "---";
        return LOG_MODE_NONE;
    }
    *tag = g_pLevelTypes[i].tag;
    // Bit i marks m_modes[i] as filled, so index 3 tests mask 8.
    if (!(m_modesKnown & (1u << i))) {
        m_modes[i] = ReadLogProperty(g_pLevelTypes[i]);
        m_modesKnown |= 1u << i;
    }
    return m_modes[i];
}

// A missing or unknown level setting is written with its default, an
// unknown "/Log.Enable" as "True".
unsigned CLogSettings::ReadLogProperty(const LevelType& type)
{
    CPropertyHandler& store = Store();
    std::string enable, value;
    const bool hasEnable = store.Get("/Log.Enable", &enable);
    // Returns before the level's own key is read, so no default is written for it while logging is
    // disabled.
    if (hasEnable && enable == "False")
        return LOG_MODE_NONE;
    if (hasEnable && enable != "True")
        store.Set("/Log.Enable", std::string("True"));
    const bool hasValue = store.Get(type.key, &value) && ModeFromName(value) >= 0;
    if (!hasValue)
        store.Set(type.key, std::string(ModeName(type.defaultMode)));
    return LevelMode(type, nullptr, hasValue ? &value : nullptr);
}

std::string CLogSettings::ReadProperties()
{
    std::string properties;
    Store().GetProperties("/", &properties);
    return properties.empty() ? "<xmlroot></xmlroot>" : properties;
}
