// One opened port of the client library, and the table of handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Data.h"
#include "Event.h"
#include "Lock.h"
#include "Veltra.h"

struct _CALLBACK_LOCATION {
    PHI_CALLBACK callback;
    void* context;
};

// The waiting slot of one SendReceive.
struct _SENDRECEIVE_PARAMETER {
    CEvent event{true, false};
    CLock lock;  // guards data against a later event of the same code
    CData data;
};

// Base of every connection. The transport classes derive from it through the
// request protocol class; this class owns the handle table, the port lock
// with nesting, the callback registrations, SendReceive and the reconnection.
//
// A connection is held by shared reference for the length of every call, so
// a Close racing another call never frees what that call still uses.
class CPHIConnection {
public:
    CPHIConnection();
    virtual ~CPHIConnection();
    CPHIConnection(const CPHIConnection&) = delete;
    CPHIConnection& operator=(const CPHIConnection&) = delete;

    // ---- operations on the daemon (request protocol and transports) ----
    // Connects and opens the port; serves the first open and every reconnection.
    virtual uint32_t Open(std::string name) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t Write(const unsigned char* data, unsigned long length,
                           unsigned long& written) = 0;
    virtual uint32_t Ioctl(unsigned code, CData in, CData& out) = 0;
    virtual uint32_t Ioctl(unsigned code, CData in) = 0;
    virtual uint32_t Register(unsigned code) = 0;
    virtual uint32_t Unregister(unsigned code) = 0;
    virtual uint32_t Detach() = 0;
    // Ends the link for good (Close): the reader stops and every wait on the
    // link ends.
    virtual void Shutdown() = 0;
    // Entry for every event of this connection: queues one delivery per
    // registration of the code.
    virtual void Event(unsigned code, CData data);

    // ---- behind the C interface ----
    static uint32_t Open(const std::string& name, void** handle);
    static uint32_t Close(void* handle);
    static uint32_t Lock(void* handle, unsigned ms);
    static uint32_t Unlock(void* handle);
    static uint32_t Write(void* handle, const unsigned char* data, unsigned long length,
                          unsigned long& written);
    static uint32_t Ioctl(void* handle, unsigned code, CData in, CData& out);
    static uint32_t SendReceive(void* handle, const unsigned char* data, unsigned long length,
                                unsigned long& written, unsigned code, unsigned ms, CData& reply);
    static uint32_t RegisterCallback(void* handle, unsigned code, PHI_CALLBACK callback,
                                     void* context);
    static uint32_t UnRegisterCallback(void* handle, unsigned code, PHI_CALLBACK callback,
                                       void* context);
    // Library unload: closes and frees every connection.
    static void DetachAll();
    // Library load: builds the handle table.
    static void InitTable();

    void* GetHandle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(m_handle)); }

protected:
    // The transport's reader calls these on its way out, in this order.
    // LinkLost ends every wait on the link; LinkDown reports DISCONNECTED and
    // hands over to the reconnection thread.
    void SignalLinkLost() { m_linkLost.Set(); }
    void LinkDown();
    // Stops the reconnection thread; the most derived destructor calls it
    // before anything the thread uses goes away.
    void StopReconnection();

    std::string m_remoteName;  // sent with every Open; set by the transport
    CEvent m_reconnectStop{true, false};
    CEvent m_reconnectEnded{true, true};
    CEvent m_linkLost{true, true};
    CEvent m_disconnected{true, false};

private:
    static std::shared_ptr<CPHIConnection> GetConnection(void* handle);
    // The connection of a handle, held for the call, when it is usable:
    // PHR_INVALID_HANDLE for an unknown handle, PHR_COMMUNICATION_ERROR while
    // its link is being restored.
    static uint32_t Linked(void* handle, std::shared_ptr<CPHIConnection>& connection);
    static uint32_t AddConnection(const std::shared_ptr<CPHIConnection>& connection);
    static void ConnectionControlCallback(void* context, unsigned code, void* data,
                                          unsigned long length);
    static void SendReceiveCallback(void* context, unsigned code, void* data,
                                    unsigned long length);
    static void ReconnectionThread(void* connection);

    uint32_t Lock(unsigned ms);
    uint32_t Unlock();
    bool IsLocker();
    void ReportConnectinState(unsigned state);
    uint32_t RegisterLocked(unsigned code, PHI_CALLBACK callback, void* context);
    uint32_t UnRegister(unsigned code, PHI_CALLBACK callback, void* context);
    void CloseSteps();
    void RunReconnection();
    int Relock();
    bool FinishReconnection();
    bool IsDisconnected() const { return m_down.load(); }

    uint32_t m_lockCount = 0;
    uint64_t m_lockEpoch = 0;  // counts releases by Unlock; a waiting Lock that sees it move was cancelled
    uint32_t m_connectionState;
    std::atomic<uint32_t> m_handle{0};
    CLock m_lockMutex;
    CEvent m_lockGranted{true, false};
    CLock m_callbackMutex;
    CLock m_registrationMutex;
    CLock m_stateMutex;  // orders "link down" against the end of a reconnection
    // Disconnected as every call sees it, without the events' process-wide
    // lock; set and cleared with the event, under the state mutex.
    std::atomic<bool> m_down{false};
    std::map<uint32_t, std::list<_CALLBACK_LOCATION>> m_callbacks;
};
