// The Ethernet port object: one per port name, serving printers of class KZ
// by address. Print data goes over the printer's data channel (TCP), which
// the port takes when the daemon passes a lock down (or the first write
// does) and drops at unlock; the status monitor reports power and status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ComponentInterface.h"
#include "KZStatus.h"
#include "Lock.h"
#include "TCP.h"

namespace KZEthernet {

class CKZNetPort : public CComponentInterface, private CTCPHandler {
public:
    explicit CKZNetPort(std::string port);
    ~CKZNetPort() override;

    uint32_t Open(void* handle, std::string deviceClass) override;
    uint32_t Close(void* handle, uint32_t lowerResult) override;
    uint32_t Write(void* handle, CData data, uint32_t* written) override;
    uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out) override;
    int Event(void* handle, uint32_t code, CData data) override { return 0; }

    static int Initialize();
    static void Cleanup();
    // The configuration handler (handles this transport does not know).
    static uint32_t Ioctl(uint32_t code, CData in, CData* out);

    // The lock handshake's bound: the fresh status, the connect of the data
    // channel and the printer naming this host, together. A healthy printer
    // needs a few round trips; one that gives no usable status is answered
    // from what the monitor knows once the bound is spent.
    static constexpr uint32_t kHandshakeWait = 1000;
    // The least time a connect is given when the status came late.
    static constexpr uint32_t kLeastConnectWait = 100;

private:
    uint32_t HandleConnectionControl(uint32_t request);
    uint32_t Handshake(uint32_t request);
    uint32_t HandleReset();
    uint32_t DoIoctl(uint32_t code, const CData& in, CData* out);
    void DropChannel();
    // Destroys a connection the receive thread closed, or one that no longer
    // leads to the port's printer; the caller holds m_lock.
    void DiscardStaleConnection();
    uint32_t ReopenIfDisconnected();
    std::string StatusPath() const { return "/KZ/" + GetPort(); }
    int HandleNumber() const { return static_cast<int>(reinterpret_cast<intptr_t>(m_handle.load())); }

    // A lock the daemon passed down and this port refused waits in the
    // daemon's queue until the port reports the channel free; so does the
    // holder of a lock whose write or reset could not take the channel. The
    // printer's report of the holder need not change when the channel can be
    // taken (a data port that opens while the holder stays 0.0.0.0, a holder
    // known from the status protocol only), so while such a lock waits the
    // port asks at every polling interval and reports the channel free when
    // it is.
    void LockWaits(bool waiting);
    void StopLockRetry();
    void LockRetryThread();

    void TCPData(CData data) override;
    int TCPError(unsigned long error) override;

    std::atomic<bool> m_writeEnabled;
    CKZStatus m_status;
    CTCP* m_tcp;
    CLock m_lock;  // guards m_tcp
    std::atomic<uint32_t> m_forceSend;
    std::atomic<uint32_t> m_disconnected;
    std::atomic<void*> m_handle;
    std::mutex m_retryMutex;  // guards the three below
    std::condition_variable m_retryWake;
    bool m_lockWaiting;
    bool m_retryStopped;
    std::thread m_retryThread;  // started by the first refused lock
};

} // namespace KZEthernet
