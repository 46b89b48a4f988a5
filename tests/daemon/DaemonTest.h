// Shared fixture of the daemon's integration tests: a temporary root with
// the fake components configured, the daemon started, raw clients.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "FakeComponent.h"
#include "FakeTrace.h"
#include "Harness.h"
#include "PHCodes.h"
#include "RawClient.h"

class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() : trace(harness.TracePath()) {}

    // Writes the files and starts the daemon.
    void StartDaemon(FakePropertiesOptions options = FakePropertiesOptions())
    {
        tcpPort = options.tcpPort != 0 ? options.tcpPort : CDaemonHarness::FreeTcpPort();
        options.tcpPort = tcpPort;
        harness.WriteConfiguration(FakeConfiguration());
        harness.WriteProperties(FakeProperties(options));
        ASSERT_TRUE(harness.Start()) << harness.Output();
    }

    void TearDown() override
    {
        if (harness.Pid() > 0)
            harness.Stop();
    }

    // Preloads into the daemon a thread creation that fails while the file
    // returned exists (the test creates it).
    std::string FailThreadsOnDemand()
    {
        const std::string flag = harness.Root() + "/no-threads";
        harness.SetEnv("LD_PRELOAD", VELTRA_THREAD_SIM);
        harness.SetEnv("VELTRA_THREAD_FAIL", flag);
        // The preloaded library comes before a sanitizer's runtime.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        harness.SetEnv("ASAN_OPTIONS",
                       std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0");
        return flag;
    }

    std::unique_ptr<CRawClient> Local()
    {
        auto client = CRawClient::ConnectLocal(harness.SocketPath());
        EXPECT_NE(client, nullptr);
        return client;
    }

    std::unique_ptr<CRawClient> Tcp()
    {
        auto client = CRawClient::ConnectTcp(tcpPort, 2000);
        EXPECT_NE(client, nullptr);
        return client;
    }

    // A local client with the port open and the lock grant registered.
    std::unique_ptr<CRawClient> OpenLocal(const std::string& name)
    {
        auto client = Local();
        if (client) {
            EXPECT_EQ(client->Open(name), PHR_SUCCESS) << name;
            EXPECT_EQ(client->Register(PHE_CONNECTION_CONTROL), PHR_SUCCESS);
        }
        return client;
    }

    CDaemonHarness harness;
    CFakeTrace trace;
    uint16_t tcpPort = 0;
};
