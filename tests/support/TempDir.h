// A fresh temporary directory for one test, removed again with everything
// below it.
#pragma once

#include <initializer_list>
#include <string>

namespace testsupport {

// $TMPDIR, or /tmp when it is not set.
std::string TempBase();

class CTempDir {
public:
    // Makes <base>/<name>XXXXXX; throws std::runtime_error when it cannot.
    explicit CTempDir(const std::string& name, const std::string& base = "/tmp");
    // The removal stays on the directory's own file system: it never
    // descends into a mount a test placed below it.
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Creates directories below it, such as "/var/norva/veltra".
    void MakeDirectories(std::initializer_list<const char*> below) const;

private:
    std::string m_path;
};

} // namespace testsupport
