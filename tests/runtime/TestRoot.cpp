// Every test program of this directory runs with a VELTRA_ROOT of its own, so
// that nothing a test does (a log record it tries to send, for one) reaches
// the machine's own service paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class TempRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltra-rt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        setenv("VELTRA_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    std::string m_root;
};

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

} // namespace
