// Every test program that links this runs with a VELTRA_ROOT of its own, so
// that nothing a test does (a log record it tries to send, for one) reaches
// the machine's own service paths. A child the test program starts again
// (a death test) keeps its parent's root, which the parent removes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class TempRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* inherited = std::getenv("VELTRA_TEST_ROOT");
        const char* root = std::getenv("VELTRA_ROOT");
        if (inherited != nullptr && root != nullptr && std::string(inherited) == root)
            return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltra-rt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        setenv("VELTRA_ROOT", m_root.c_str(), 1);
        setenv("VELTRA_TEST_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_root.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    std::string m_root;
};

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

} // namespace
