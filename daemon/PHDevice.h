// Open ports: the registry of ports and their handles, connections joining
// and leaving a port, the write and ioctl paths, the ioctls the daemon
// answers itself, the fan-out of the stack's events, and each port's lock
// queue with exclusive access.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Data.h"
#include "Lock.h"
#include "PortHandler.h"
#include "PortName.h"

class CPHConnection;

// Shared entry for event fan-out, membership tests and lock requests;
// exclusive entry for a connection joining or leaving. A thread inside the
// exclusive entry may still enter as a reader; readers never wait for each
// other.
class CGateway {
public:
    void Enter();
    void Leave();
    void Lock();
    void Unlock();

private:
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_idle;
    int m_readers = 0;
};

class CGatewayShared {
public:
    explicit CGatewayShared(CGateway& gateway) : m_gateway(gateway) { m_gateway.Enter(); }
    ~CGatewayShared() { m_gateway.Leave(); }
    CGatewayShared(const CGatewayShared&) = delete;
    CGatewayShared& operator=(const CGatewayShared&) = delete;

private:
    CGateway& m_gateway;
};

class CPHDevice {
public:
    // A port with its handle and the stack's table (the Event slot is set to
    // the daemon's port event entry here).
    CPHDevice(void* handle, const std::string& name, const _PORTHANDLERCOMPONENT& table);
    ~CPHDevice();
    CPHDevice(const CPHDevice&) = delete;
    CPHDevice& operator=(const CPHDevice&) = delete;

    // ---- registry ----
    static uint32_t Open(CPHConnection* connection, void** handle, const CPortName& port);
    static uint32_t Close(CPHConnection* connection, void* handle);
    // device: the caller's port of the handle, when it has it, which spares
    // the look-up in the registry.
    static uint32_t Write(CPHConnection* connection, void* handle, const std::shared_ptr<CPHDevice>& device,
                          CData data, uint32_t& written);
    static uint32_t Ioctl(CPHConnection* connection, void* handle, const std::shared_ptr<CPHDevice>& device,
                          uint32_t code, CData input, CData& output);
    static void Event(void* handle, uint32_t code, CData payload);
    static bool IsCallbackRegistered(void* handle, uint32_t code);
    // Removes a port's properties unless the port is open. confirm, when
    // given, runs between that check and the removal while the name is
    // reserved (a first open of it waits meanwhile); a failure it returns
    // ends the deletion with that code.
    static uint32_t DeleteDevice(const std::string& path, const std::function<uint32_t()>& confirm = nullptr);
    // The open port of a handle, kept alive while the caller holds it.
    static std::shared_ptr<CPHDevice> GetDevice(void* handle);

    // ---- one port ----
    uint32_t MemberWrite(CPHConnection* connection, CData data, uint32_t& written);
    uint32_t MemberIoctl(CPHConnection* connection, uint32_t code, CData input, CData& output);
    void MemberEvent(uint32_t code, CData payload);
    // A daemon event to one connection (only) or to every member but it.
    void Event(uint32_t code, CData payload, CPHConnection* connection, int only);
    bool AddConnection(CPHConnection* connection);
    // *empty: no member is left.
    bool RemoveConnection(CPHConnection* connection, bool* empty);
    size_t MemberCount();
    bool IsValidConnection(CPHConnection* connection);
    bool HasCallbackRegistered(uint32_t code);

    // Lock queue and exclusive access.
    uint32_t Lock(CPHConnection* connection);
    uint32_t Unlock(CPHConnection* connection);
    uint32_t NotifyLockState(CPHConnection* connection);
    uint32_t HandleExclusive(CPHConnection* connection, CData flag);
    uint32_t CheckAccess(CPHConnection* connection);
    uint32_t ConfigLock(CPHConnection* connection);
    void DeviceReport();

    uint32_t CloseStack();

    // Stack calls; nothing of the daemon is locked around them.
    uint32_t StackIoctl(uint32_t code, CData input, CData* output);

private:
    // A 4-byte payload: lock requests and states, number properties.
    static CData Word(uint32_t value);
    uint32_t SetProperty(uint32_t code, CData input);
    uint32_t GetProperty(uint32_t code, CData input, CData& output);
    void GrantAfterRelease(bool releaserHadKey, bool& markerDue);

    std::set<CPHConnection*> m_members;
    std::list<CPHConnection*> m_queue;  // nullptr in front: held outside the daemon
    CPHConnection* m_exclusive;
    std::string m_name;
    void* m_handle;
    _PORTHANDLERCOMPONENT m_table;
    CGateway m_gateway;
    CLock m_queueLock;

    // Write and Ioctl calls running on this port; the stack is closed only
    // when none runs. A call counts itself, then checks that the port is
    // still registered as open; its closer unregisters it, then waits until
    // no call counts.
    std::atomic<int> m_calls;
    std::atomic<bool> m_registered;
    friend class CDeviceCall;
    // Connections joining the port, counted under the registry lock: the
    // port is not closed while one is on its way in.
    std::atomic<int> m_joining;
};
