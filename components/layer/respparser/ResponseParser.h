// The response parser layer: the bytes a printer sends back become typed
// events. Every data event of the transport below is appended to a receive
// ring; a classifier thread takes whole responses out, recognises each by
// its first bytes, derives the event's payload, keeps the last payload of
// each kind for queries and raises the events up the stack. In acknowledged
// mode it answers acknowledged responses with ACK.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ConnectionManager.h"
#include "Data.h"
#include "LayerExports.h"
#include "Lock.h"
#include "ResponseTypes.h"
#include "RingBuffer.h"
#include "Thread.h"

namespace KZResponseParser {

class CParser : public CThreadUser {
public:
    // The longest response taken whole; a longer one is reported once as
    // unparsed (its first bytes) and the rest of it is dropped.
    static constexpr uint32_t kMaxResponse = 4u << 20;
    // The most bytes the receive ring holds.
    static constexpr uint32_t kMaxBuffered = 8u << 20;

    // The time-outs of the classifier in ms; tests that feed many inputs
    // shorten them before any parser exists.
    struct Timeouts {
        uint32_t response = 500;     // for the rest of a response
        uint32_t leftover = 100;     // for what is left after a failed response
        uint32_t unknownByte = 100;  // before a byte that starts no response is reported
        uint32_t retryWalk = 10;     // between two looks at an undecided start
        uint32_t block = 1000;       // for each block of a multi-block response
    };
    static Timeouts s_timeouts;

    explicit CParser(void* handle);
    ~CParser() override;
    CParser(const CParser&) = delete;
    CParser& operator=(const CParser&) = delete;

    uint32_t Open(std::string portName);
    uint32_t Close(uint32_t lowerResult) { return lowerResult; }
    uint32_t Write(CData, uint32_t*) { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(uint32_t code, CData in, CData* out);
    void Event(uint32_t code, CData data);
    bool IsOwnThread() const;

    static const LayerFramework::LayerDescription& Description();

    void ThreadFunction() override;

private:
    using CM = ComponentFramework::CConnectionManager<CParser, false>;

    // One response taken whole, classified by row.
    void TakeResponse(const _RESPONSE_TYPE& row);
    void Deliver(const _RESPONSE_TYPE& row, const CData& raw);
    void Report(uint32_t code, const CData& data);
    void SetResponse(uint32_t code, const CData& data);
    CData ReadFSPlusData(uint32_t header);
    // A response longer than kMaxResponse: its first bytes are reported as
    // unparsed, the rest (announced bytes, or up to the next 0x00) dropped.
    void TooLong(uint64_t announced);
    // Drops what remains of a response that was too long; true while
    // something is still to be dropped. The dropping ends when the device
    // pauses for a response time-out.
    bool DropExcess();
    // Waits until count bytes at offset are buffered; false after timeoutMs
    // without new bytes or at a stop.
    bool SniffWait(uint32_t offset, uint32_t count, uint32_t timeoutMs, uint32_t* value);
    void SendAck(uint8_t byte);
    void WriteByte(uint8_t byte);

    void* const m_handle;
    std::string m_portName;
    std::map<uint32_t, CData> m_store;
    CLock m_storeLock;
    CRingBuffer m_ring{CRingBuffer::kDefaultSize, kMaxBuffered};
    std::atomic<uint32_t> m_ackMode{0};
    std::atomic<uint32_t> m_ackUndelivered{0};
    uint32_t m_lastConnectionRequest = PH_CONNECTION_UNLOCK;
    CLock m_ackLock;  // the acknowledgement state across lock changes
    bool m_overflowReported = false;
    uint64_t m_discard = 0;      // bytes of an overlong response still to drop
    bool m_discardToNull = false;
    std::chrono::steady_clock::time_point m_lastDiscard;  // a pause ends the dropping
    std::atomic<bool> m_running{false};
    std::atomic<pthread_t> m_threadId{};
    CThread m_thread;
};

} // namespace KZResponseParser
