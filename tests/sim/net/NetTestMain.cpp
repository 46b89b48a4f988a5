// The main program of a test that runs inside its own network namespace:
// the namespace is entered before GoogleTest (or anything else) starts a
// thread; a test that needs it skips with the reason when that failed
// (SIMNET_REQUIRE_NAMESPACE).
#include <gtest/gtest.h>

#include "NetNamespace.h"

int main(int argc, char** argv)
{
    std::string why;
    sim::net::EnterNetworkNamespace(&why);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
