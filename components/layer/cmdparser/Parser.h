// The command parser layer: watches the outgoing command stream. In the
// synchronous mode it writes a client's data at once but holds further
// writes after a command that needs an operator until the device has
// processed it, and has the layer below pad a command cut short. In the
// asynchronous mode it queues the data as pages and jobs that a writer
// thread sends, confirms page by page and halts on device errors.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ConnectionManager.h"
#include "Data.h"
#include "Event.h"
#include "LayerExports.h"
#include "Lock.h"
#include "Page.h"
#include "Thread.h"

namespace KZCommandParser {

class CParser {
public:
    // The time-outs in ms; tests may shorten them before any object exists.
    struct Timeouts {
        uint32_t writeReady = 1000, cleanupSettle = 100, writerReady = 100, retry = 50;
        // The writer's pause after a failed write.
        uint32_t backOff = 100;
    };
    static Timeouts s_timeouts;

    explicit CParser(void* handle);
    ~CParser();
    CParser(const CParser&) = delete;
    CParser& operator=(const CParser&) = delete;

    uint32_t Open(std::string portName);
    uint32_t Close(uint32_t lowerResult);
    uint32_t Write(CData data, uint32_t* written);
    uint32_t Ioctl(uint32_t code, CData in, CData* out);
    void Event(uint32_t code, CData data);
    bool IsOwnThread() const;

    // Requests answered for the component as a whole, before any handle
    // is looked up; true when answered.
    static bool PreIoctl(void* handle, uint32_t code, const CData& in, CData* out, uint32_t* result);
    // The settings document of the component, with a terminating zero byte.
    static CData GetResource(uint32_t id);

    static const LayerFramework::LayerDescription& Description();

private:
    using CM = ComponentFramework::CConnectionManager<CParser, false>;

    uint32_t NormalWrite(const CData& data, uint32_t* written);
    void CleanupIncompleteCommands();
    bool GetBoolean(const char* key, bool defaultValue);
    void ReadWaitFlag();

    // ---- asynchronous mode ----
    std::shared_ptr<CPageQueue> Queue();
    uint32_t AsyncCommand(const CData& in, CData* out);
    uint32_t InitializeAsyncWriteMode(uint32_t jobId);
    void CloseAsyncThread();
    // Ends the asynchronous mode when it is on; false when it was off.
    bool EndAsyncMode();
    void Halt();
    void ClassifyStatus(uint32_t plain, const CData& data);
    static void WriterEntry(void* self);
    void WriteThread();
    void SendDown(uint32_t code, const CData& in = CData());
    static void RaiseFromQueue(void* handle, uint32_t code, CData data);

    void* const m_handle;
    std::string m_portName;
    std::atomic<int> m_waitFlag{1};
    const CData m_completionToken;

    CEvent m_writeReady{true, true};
    CEvent m_powerOff{true, false};
    CEvent m_deviceReady{true, false};
    CEvent m_running{true, false};
    CEvent m_stop{true, false};
    CEvent m_wake{true, false};
    std::atomic<uint32_t> m_asyncStatus{4};
    std::atomic<uint32_t> m_connectionControl;

    // One writer at a time per connection.
    CLock m_writeLock;
    // The pending bytes, shared by the writes and the event handlers.
    CLock m_pendingLock;
    CData m_pending;

    // A halt or suspend against the end of the asynchronous mode.
    CLock m_haltLock;
    // Start and end of the asynchronous mode; the queue pointer below.
    CLock m_asyncLock;
    CLock m_queueLock;
    std::shared_ptr<CPageQueue> m_queue;
    std::unique_ptr<CThread> m_writer;
    std::atomic<pthread_t> m_writerId{};
    std::atomic<bool> m_writerRunning{false};
};

} // namespace KZCommandParser
