// Runs the real daemon (and the real log service, when it is built) as
// processes for a test: a temporary VELTRA_ROOT with the system directories,
// configuration and properties files written by the test, each program in
// its own process group, every wait bounded, an orderly stop and a kill of
// whatever is left on teardown.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

class CDaemonHarness {
public:
    CDaemonHarness();
    ~CDaemonHarness();
    CDaemonHarness(const CDaemonHarness&) = delete;
    CDaemonHarness& operator=(const CDaemonHarness&) = delete;

    const std::string& Root() const { return m_root.Path(); }
    // A path below the root, for a system path such as "/var/norva/veltra/x".
    std::string Path(const std::string& systemPath) const { return Root() + systemPath; }
    std::string SocketPath() const;
    std::string ConfigurationPath() const;
    std::string PropertiesPath() const;
    // The log file the log service writes the programs' records to.
    std::string LogPath() const { return Path("/var/norva/veltra/veltra.log"); }
    // True once a line of the log file holds text (bounded wait).
    bool WaitForLog(const std::string& text, int timeoutMs = 5000) const;
    // The log file once it stopped growing (bounded wait): what the
    // programs wrote before they stopped, all of it.
    std::string SettledLog() const;
    // In a log: the daemon's trace records of ioctl calls, and the records
    // reported lost (by a log client or by the log service).
    static void CountTrace(const std::string& log, size_t* written, size_t* lost);
    // The file the fake components record their calls in.
    std::string TracePath() const { return Root() + "/fake.trace"; }

    // Built programs and plug-ins.
    static std::string DaemonProgram();
    static std::string LogServiceProgram();  // empty when not built
    static std::string FakeComponent(const std::string& key);  // e.g. "FakeLayer"

    void WriteFile(const std::string& path, const std::string& text) const;
    std::string ReadFile(const std::string& path) const;
    void WriteConfiguration(const std::string& xml) const { WriteFile(ConfigurationPath(), xml); }
    void WriteProperties(const std::string& xml) const { WriteFile(PropertiesPath(), xml); }

    // An environment variable for the programs started from here on.
    void SetEnv(const std::string& name, const std::string& value);
    // The daemon started from here on may open at most this many files
    // (0: the limit of this process); the hard limit stays as it is.
    void SetFileLimit(unsigned files) { m_fileLimit = files; }
    // Processor time the daemon used so far, in ms (-1 when it does not run).
    long CpuMs() const;
    // The same of any process (-1 when there is none).
    static long ProcessCpuMs(pid_t pid);

    // A TCP port on 127.0.0.1 that nothing listens on right now.
    static uint16_t FreeTcpPort();

    // Starts the log service when it is built (no-op otherwise); true when
    // it runs or is not built.
    bool StartLogService();

    // Starts "veltrad <args>" (default -debug) and waits until its local
    // socket accepts connections (bounded). False when it did not come up;
    // when it ended, Stop() and WaitExit() then give its exit status.
    bool Start(const std::vector<std::string>& args = {"-debug"}, int timeoutMs = 5000);
    pid_t Pid() const { return m_daemon.Pid(); }
    // Sends a signal and waits (bounded) for the exit; the exit status, or
    // -1 when it did not end in time (it is then killed).
    int Stop(int signal = 2 /* SIGINT */, int timeoutMs = 5000);
    // Waits (bounded) for the daemon to end by itself; its exit status, or -1.
    int WaitExit(int timeoutMs = 5000);
    // What the daemon wrote to standard output and standard error so far.
    std::string Output() const;

    // Runs veltrad with args to completion (bounded); exit status or -1.
    int Run(const std::vector<std::string>& args, std::string* output, int timeoutMs = 5000);
    // The process holding the daemon's instance lock, or -1.
    pid_t LockHolder() const;

private:
    bool Spawn(testsupport::CChildProcess& child, const std::string& program, const std::vector<std::string>& args,
               const std::string& outputFile) const;

    // Short, so that the socket path fits into sun_path.
    testsupport::CTempDir m_root{"vt"};
    std::vector<std::string> m_env;  // NAME=value
    unsigned m_fileLimit = 0;
    testsupport::CChildProcess m_daemon;
    testsupport::CChildProcess m_logService;
    int m_exitStatus = -1;
    int m_runs = 0;
};

// A configuration naming the fake components: FakeLayer on top, then the
// transports FakeUsb (PortType "USB") and FakeNet (PortType "NET"), as the
// stack of class KZ; extraStacks: raw XML after it inside the level "stack".
std::string FakeConfiguration(const std::string& extraStacks = std::string());
// Properties: the TCP settings and three ports of class KZ
// (WQTPRT001 NET, WQTPRT002 USB, WQTPRT003 NET).
struct FakePropertiesOptions {
    uint16_t tcpPort = 0;
    uint32_t ping = 200;
    uint32_t keepAlive = 1000;
    std::string tcpEnabled = "Enable";
    std::string topExtra;                            // raw XML at the top level
    std::string classExtra;                          // raw XML inside the level KZ
    std::map<std::string, std::string> portExtra;    // port name to raw XML inside its level
};
std::string FakeProperties(const FakePropertiesOptions& options);
// One property element.
std::string NumberProperty(const std::string& id, uint32_t value);
std::string StringProperty(const std::string& id, const std::string& value);
