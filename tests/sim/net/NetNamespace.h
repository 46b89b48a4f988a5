// A private network namespace for a test process.
//
// The process leaves the machine's network for a fresh namespace that holds
// only a loopback interface, which it brings up: every 127.0.0.N address is
// then local to the test, the simulated printers bind their fixed ports
// there, and nothing sent can reach another host. Processes started
// afterwards (a daemon, snmpget, snmpd, ping) inherit the namespace.
//
// A namespace belongs to a thread, and new threads inherit their creator's:
// enter it before the process starts any thread (the test main of
// NetTestMain.cpp does so before anything else runs).
#pragma once

#include <string>

namespace sim::net {

// Moves the calling thread into a new network namespace and brings `lo` up
// there. False with the reason when that is not possible (not root, no
// namespaces). Calling it again after a success does nothing.
bool EnterNetworkNamespace(std::string* why);

// True once EnterNetworkNamespace succeeded in this process and the calling
// thread is in a namespace other than the one the process started in.
bool InPrivateNamespace();
// Why the namespace could not be entered (empty after a success).
std::string NamespaceFailure();

// The namespace's own kernel settings; each refuses (false) outside a
// private namespace, so the machine's settings are never touched.
// Whether the kernel answers pings to every local address.
bool SetPingAnswers(bool answer);
// How often a TCP connect retries its SYN before it fails (the kernel's
// default makes an unanswered connect wait about two minutes).
bool SetSynRetries(int retries);

// True for an IPv4 address text in 127.0.0.0/8 in dotted form.
bool IsLoopbackAddress(const std::string& address);

} // namespace sim::net

// For a fixture's SetUp: skips the test when the process could not enter its
// network namespace.
#define SIMNET_REQUIRE_NAMESPACE()                                                              \
    do {                                                                                        \
        if (!::sim::net::InPrivateNamespace())                                                  \
            GTEST_SKIP() << "needs a private network namespace: " << ::sim::net::NamespaceFailure(); \
    } while (0)
