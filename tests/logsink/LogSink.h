// An in-process log service for tests: binds the log socket below a
// temporary VELTRA_ROOT, accepts, records every message raw and answers the
// settings requests with bytes the test chooses.
//
//     CLogSink sink;                      // sets VELTRA_ROOT for this process
//     LogMsg(4, "-> Open(%s)", name);
//     ASSERT_TRUE(sink.WaitForText("^-> Open\\(", 2000));
//
// Create the sink before anything logs, and link the runtime (veltra_core)
// into the test as well.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LogProtocol.h"
#include "TempDir.h"

class CLogSink {
public:
    struct Message {
        _NRVLOG_HEADER header{};
        std::string text;      // header.textLength bytes (the document of a save request)
        std::string data;      // header.dataLength bytes
        std::string bytes;     // every byte the connection carried, in order
        bool complete = false; // header, text and data arrived whole
    };

    enum class Mode {
        Normal,        // accept, read, answer, record
        NoAccept,      // leave connections in the backlog
        NoRead,        // accept, then neither read nor close
        CloseAtAccept, // accept and close at once, reading nothing
        Trickle,       // accept one connection a turn (every 20 ms), read nothing
    };

    // Creates a temporary root (or uses root), sets VELTRA_ROOT to it, and
    // starts listening with the given backlog.
    explicit CLogSink(const std::string& root = std::string(), int backlog = 128);
    ~CLogSink();
    CLogSink(const CLogSink&) = delete;
    CLogSink& operator=(const CLogSink&) = delete;

    const std::string& Root() const { return m_root; }

    // Stop() closes the listening socket and removes its file, as if the
    // service were not running; Start() listens again.
    bool Start(int backlog = 128);
    void Stop();
    void SetMode(Mode mode);

    // Bytes sent in answer to a request of this type (1, 2 or 3), written
    // as given; the connection is closed afterwards. Without a reply set,
    // types 1 and 2 get "<xmlroot></xmlroot>" and a zero byte, type 3 gets
    // a result of 0.
    void SetReply(uint32_t type, const std::string& bytes);

    // Every message received so far (records and requests), in the order
    // their connections ended.
    std::vector<Message> Messages();
    std::vector<Message> Records();  // type 0 only
    void Clear();

    // Bounded waits: true when a matching message arrived within ms.
    bool WaitFor(const std::function<bool(const Message&)>& match, unsigned ms,
                 Message* found = nullptr);
    bool WaitForText(const std::string& regex, unsigned ms, Message* found = nullptr);
    bool WaitForCount(size_t records, unsigned ms);

private:
    struct Connection;
    static void* ThreadMain(void* self);
    void Run();
    bool Serve(Connection& c);
    void Finish(Connection& c);
    int m_listen = -1;

    std::unique_ptr<testsupport::CTempDir> m_ownRoot;  // made when none was given
    std::string m_root;
    pthread_t m_thread{};
    bool m_running = false;
    int m_wake[2] = {-1, -1};
    std::vector<pollfd> m_fds;  // reused: an idle sink allocates nothing

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_changed;
    bool m_quit = false;
    Mode m_mode = Mode::Normal;
    std::map<uint32_t, std::string> m_replies;
    std::vector<Message> m_messages;
};
