// Runs the real veltralogd in a temporary VELTRA_ROOT (with TZ=UTC) for a
// test, and talks to it over the real log socket.
#pragma once

#include <sys/types.h>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "LogProtocol.h"
#include "TempDir.h"

class CLogDaemon {
public:
    // Creates the root (mode 0755, so that other users reach the socket)
    // and sets VELTRA_ROOT and TZ in this process.
    CLogDaemon();
    // Stops a service still running and removes the root.
    ~CLogDaemon();
    CLogDaemon(const CLogDaemon&) = delete;
    CLogDaemon& operator=(const CLogDaemon&) = delete;

    const std::string& Root() const { return m_root.Path(); }
    std::string DataDirectory() const;  // where the log and settings live
    std::string LogPath() const;
    // Where the log is looked for after a save moved it.
    void SetLogDirectory(const std::string& directory) { m_logDirectory = directory; }
    std::string Backup(unsigned n) const;

    // Writes the settings file: properties given as id, type, value.
    void WriteSettings(const std::vector<std::vector<std::string>>& properties) const;

    // Starts the service in the foreground and waits until it serves.
    // extraEnvironment entries ("NAME=value") override the test's own.
    bool Start(const std::vector<std::string>& extraEnvironment = {});
    pid_t Pid() const { return m_service.Pid(); }
    // Sends the signal and waits for the end: the exit status, or -1.
    int Stop(int signal = SIGTERM);

    // Runs veltralogd with arguments to its end: its exit status (-1 when
    // it did not end in time); out receives its standard output.
    int Run(const std::vector<std::string>& arguments, std::string* out = nullptr) const;

    std::string ReadLog() const;
    // Waits until the log contains the text.
    bool WaitForLog(const std::string& text, unsigned ms = 5000) const;

    // A header as a test sender makes it: fixed time, process and thread.
    static _NRVLOG_HEADER Header(uint32_t type, uint32_t level, size_t textLength, size_t dataLength);
    // One message on one connection, as the log client sends it; the reply
    // of a request is read up to the end of the stream.
    static std::string Send(const _NRVLOG_HEADER& header, const std::string& text = std::string(),
                            const std::string& data = std::string());
    // A record, then a marker record after it; waits until the marker is
    // in the log, so that everything sent before has been handled.
    bool SendAndSettle(uint32_t level, const std::string& text, const std::string& data = std::string());
    bool Settle();

private:
    testsupport::CTempDir m_root{"veltra-logd-"};
    std::string m_logDirectory;
    testsupport::CChildProcess m_service;
    unsigned m_markers = 0;
};

using testsupport::FileExists;
using testsupport::LockHolder;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WriteFile;
