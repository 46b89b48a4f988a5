#include "Settings.h"

#include <sys/stat.h>

#include "Paths.h"
#include "PropertyHandler.h"

const LevelType g_pLevelTypes[7] = {
    {0, "!!!", "/Log.Critical", LOG_MODE_FULL},
    {1, "API", "/Log.RavlinAPI", LOG_MODE_FULL},
    {2, "PRT", "/Log.Port", LOG_MODE_FULL},
    {3, "CLI", "/Log.Client", LOG_MODE_TEXT},
    {4, "SVR", "/Log.Server", LOG_MODE_TEXT},
    {5, "SPL", "/Log.Spooler", LOG_MODE_TEXT},
    {999, "---", "/Log.Debug", LOG_MODE_NONE},
};

namespace {

constexpr unsigned kDefaultSizeMB = 5;
constexpr unsigned kDefaultHexKB = 1;
constexpr unsigned kDefaultB64KB = 64;
constexpr unsigned kDefaultCount = 1;

// Creates the directory and its missing parents with mode 0755.
void MakeDirectories(const std::string& path)
{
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

unsigned GetNumber(CPropertyHandler& store, const char* key, unsigned fallback)
{
    unsigned value;
    if (store.Get(key, &value))
        return value;
    store.Set(key, fallback);
    return fallback;
}

} // namespace

const char* ModeName(unsigned mode)
{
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
    s.sizeMB = sizeMB == 0 ? 1 : sizeMB;
    s.hexKB = GetNumber(store, "/Log.Hex.Limit", kDefaultHexKB);
    s.b64KB = GetNumber(store, "/Log.B64.Limit", kDefaultB64KB);
    if (s.b64KB < s.hexKB) {
        s.b64KB = s.hexKB;
        store.Set("/Log.B64.Limit", s.b64KB);
    }
    const unsigned count = GetNumber(store, "/Log.Count", kDefaultCount);
    s.count = count == 0 ? 1 : (count > kMaxBackupCount ? kMaxBackupCount : count);

    std::string compression;
    s.compression = !(store.Get("/Log.Compression", &compression) && compression == "False");
    return s;
}

unsigned CLogSettings::GetLogProperty(unsigned level, const char** tag)
{
    for (unsigned i = 0; i < sizeof(g_pLevelTypes) / sizeof(g_pLevelTypes[0]); ++i) {
        if (g_pLevelTypes[i].level != level)
            continue;
        *tag = g_pLevelTypes[i].tag;
        if (!(m_modesKnown & (1u << i))) {
            m_modes[i] = ReadLogProperty(g_pLevelTypes[i]);
            m_modesKnown |= 1u << i;
        }
        return m_modes[i];
    }
    *tag = "---";
    return LOG_MODE_NONE;
}

unsigned CLogSettings::ReadLogProperty(const LevelType& level)
{
    const LevelType* type = &level;
    CPropertyHandler& store = Store();
    std::string value;
    if (store.Get("/Log.Enable", &value)) {
        if (value == "False")
            return LOG_MODE_NONE;
        if (value != "True")
            store.Set("/Log.Enable", std::string("True"));
    }
    if (store.Get(type->key, &value)) {
        const int mode = ModeFromName(value);
        if (mode >= 0)
            return static_cast<unsigned>(mode);
    }
    store.Set(type->key, std::string(ModeName(type->defaultMode)));
    return type->defaultMode;
}

std::string CLogSettings::ReadProperties()
{
    std::string properties;
    Store().GetProperties("/", &properties);
    return properties.empty() ? "<xmlroot></xmlroot>" : properties;
}
