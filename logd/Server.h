// The log service: instance lock, listening socket, signals, and the loop
// that accepts connections and serves them in the order they came.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "LogFile.h"
#include "LogProtocol.h"
#include "Record.h"
#include "Settings.h"

// The service's version, as "-v" prints it and its start lines show it.
constexpr int kVersion[4] = {2, 0, 10, 0};

class CLogServer {
public:
    CLogServer();
    ~CLogServer();

    // Takes the instance lock, opens the log file and the socket, in that
    // order; false (after reporting why) when any of them fails.
    bool InitializeServer();
    // Serves until a stop signal, then finishes what was accepted.
    void RunServer();
    // Removes the socket and releases the instance lock; runs once.
    void StopServer();

    CLogFile& File() { return m_file; }

    // Reports a critical condition to the system log and as an own line.
    void LogToEventQueue(const std::string& text);

private:
    struct Connection;
    enum Progress { kWaiting, kDone };

    void Accept();
    Progress Serve(Connection& c);
    Progress Feed(Connection& c, const unsigned char* bytes, size_t length, size_t* used);
    Progress Dispatch(Connection& c);
    Progress TextDone(Connection& c);
    Progress EndEarly(Connection& c, int error);
    Progress RefuseDocument(Connection& c, int error);
    Progress FinishDocument(Connection& c);
    void Reply(Connection& c, const void* bytes, size_t length);
    uint32_t HandleSaveProperties(const std::string& document, const _NRVLOG_HEADER& request);
    void TakeSignals();
    void CloseListener();

    CLogSettings m_settings;
    CLogFile m_file;
    CRecordLine m_record;
    int m_lock = -1;
    int m_listen = -1;
    int m_signals = -1;
    bool m_stopping = false;
    long m_acceptPausedUntil = 0;
    std::deque<std::unique_ptr<Connection>> m_queue;
};
