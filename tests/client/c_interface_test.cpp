// The C interface from C: a plain C99 application, compiled against the
// public headers only, runs against the real daemon and the fake components.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "FakeComponent.h"
#include "FakeTrace.h"
#include "Harness.h"

TEST(CInterface, APlainCApplicationOpensLocksWritesAndReceivesAnEvent)
{
    CDaemonHarness harness;
    CFakeTrace trace(harness.TracePath());
    harness.WriteConfiguration(FakeConfiguration());
    harness.WriteProperties(FakeProperties(FakePropertiesOptions()));
    ASSERT_TRUE(harness.Start()) << harness.Output();

    char raise[16];
    std::snprintf(raise, sizeof(raise), "%08x", FAKE_IOCTL_RAISE);
    std::string output;
    const int status = testsupport::RunProgram({C_APPLICATION, "pipe:KZ/WQTPRT001", raise},
                                               {"VELTRA_ROOT=" + harness.Root()}, &output, 30000);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("0 failures"), std::string::npos) << output;

    // What the application did reached the transport below the layer.
    EXPECT_TRUE(trace.WaitFor("FakeNet Write 1 616263")) << output;
    EXPECT_TRUE(trace.WaitFor("FakeNet Ioctl 1 40060001 01000000")) << output;
    EXPECT_TRUE(trace.WaitFor("FakeNet Close 1")) << output;
}
