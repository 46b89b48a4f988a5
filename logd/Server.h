// The log service: instance lock, listening socket, signals, and the loop
// that takes the connections its intake threads accepted and reads all of
// them at once, each message taken as soon as it is whole.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Intake.h"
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

    bool Accept();
    bool ServeReadable(int timeoutMs, bool* signals = nullptr, bool* woken = nullptr);
    void Serve(Connection& c);
    Progress Read(Connection& c);
    Progress Take(Connection& c, const unsigned char* bytes, size_t length);
    Progress Feed(Connection& c, const unsigned char* bytes, size_t length, size_t* used);
    Progress Dispatch(Connection& c);
    Progress TextDone(Connection& c);
    Progress RecordDone(Connection& c, bool whole);
    Progress EndEarly(Connection& c, int error);
    Progress RefuseDocument(Connection& c, int error);
    Progress DocumentDone(Connection& c);
    void FinishDocument(Connection& c);
    void Reply(Connection& c, const void* bytes, size_t length);
    uint32_t HandleSaveProperties(const std::string& document, const _NRVLOG_HEADER& request);
    bool LogBusy(const Connection& c) const;
    bool Watch(Connection& c);
    void Unwatch(Connection& c);
    void Hold(Connection& c);
    // While the log is busy with another line: holds c, waiting in queue
    // (true).
    bool HeldForLog(Connection& c, std::deque<Connection*>& queue);
    void TakeLog(Connection& c);
    void ServeWaiting();
    void End(Connection& c);
    void Sweep(long now);
    void Drain();
    void TakeSignals();
    void CloseListener();

    CLogSettings m_settings;
    CLogFile m_file;
    int m_lock = -1;
    int m_listen = -1;
    int m_signals = -1;
    int m_epoll = -1;
    int m_wake = -1;  // eventfd: the intake accepted connections
    CIntake m_intake;
    std::vector<CIntake::Accepted*> m_taken;  // Accept's list of one turn
    bool m_stopping = false;
    size_t m_maxConnections = 0;
    size_t m_watched = 0;  // connections whose readiness is reported
    uint64_t m_accepted = 0;
    long m_nextDeadline = 0;
    // Every open connection, in the order it was accepted.
    std::list<std::unique_ptr<Connection>> m_connections;
    // The connection whose line is in the log in part; nothing else goes
    // into the log until that line ends.
    Connection* m_writer = nullptr;
    // Whole messages waiting for the log, in the order they became whole,
    // and connections whose line needs the log to go on.
    std::deque<Connection*> m_ready;
    std::deque<Connection*> m_paused;
    std::vector<std::unique_ptr<Connection>> m_ended;
    std::vector<Connection*> m_readable;  // ServeReadable's list of one turn
};
