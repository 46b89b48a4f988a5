// Every test program that links this runs with a VELTRA_ROOT of its own, so
// that nothing a test does (a log record it tries to send, for one) reaches
// the machine's own service paths. A child the test program starts again
// (a death test) keeps its parent's root, which the parent removes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "TempDir.h"

namespace {

class TempRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* inherited = std::getenv("VELTRA_TEST_ROOT");
        const char* root = std::getenv("VELTRA_ROOT");
        if (inherited != nullptr && root != nullptr && std::string(inherited) == root)
            return;
        m_root = std::make_unique<testsupport::CTempDir>("veltra-rt-", testsupport::TempBase());
        setenv("VELTRA_ROOT", m_root->Path().c_str(), 1);
        setenv("VELTRA_TEST_ROOT", m_root->Path().c_str(), 1);
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<testsupport::CTempDir> m_root;
};

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

} // namespace
