// veltrad for the client benchmarks: the fake components, no call records,
// no TCP listener, and VELTRA_ROOT set for libVeltra loaded after it.
#pragma once

#include <cstdlib>

#include "Harness.h"

inline bool StartFakeService(CDaemonHarness& harness)
{
    harness.SetEnv("VELTRA_FAKE_TRACE", "");
    setenv("VELTRA_ROOT", harness.Root().c_str(), 1);
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpEnabled = "Disable";
    harness.WriteProperties(FakeProperties(options));
    return harness.Start();
}
