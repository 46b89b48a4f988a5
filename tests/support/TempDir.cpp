/*
 * Makes a uniquely named directory with mkdtemp in the constructor and deletes its whole tree with
 * nftw in the destructor, so a test's files live as long as the object.
 */
#include "TempDir.h"

#include <ftw.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, FTW*)
{
    return std::remove(path);
}

} // namespace

std::string TempBase()
{
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

CTempDir::CTempDir(const std::string& name, const std::string& base)
{
    std::string pattern = base + "/" + name + "XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    m_path = pattern;
}

CTempDir::~CTempDir()
{
    // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS removes
    // links instead of following them.
    nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void CTempDir::MakeDirectories(std::initializer_list<const char*> below) const
{
    for (const char* directory : below)
        std::filesystem::create_directories(m_path + directory);
}

} // namespace testsupport
