// The parallel transport's world for a daemon a test runs: "/dev/parport0"
// and "/dev/parport1" in the private mount namespace the test entered
// (SerialSandbox::EnterPrivateMounts), a fresh state file of the simulated
// ports mapped into the test, and the daemon started with the simulated
// ports preloaded (ParportSim.h) and that state file named.
#pragma once

#include <string>

#include "Harness.h"

// preload: the library of the simulated ports. False with the reason.
bool ParallelDaemonSandbox(CDaemonHarness& harness, const std::string& preload, std::string* why);
