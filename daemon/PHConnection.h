// One client's view of one port: the port handle, lock key, lock flag,
// registered event codes and string width. The daemon also uses plain
// connections as temporary connections for its own configuration work; they
// have no socket and receive no events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Data.h"

class CPHDevice;

class CPHConnection {
public:
    // remote: the connection arrived over TCP; configuration changes, the
    // lock of configuration ports and raw device ioctls are refused to it.
    explicit CPHConnection(bool remote = false);
    virtual void HandleCallback(uint32_t code, CData payload);
    virtual ~CPHConnection();
    virtual uint32_t Close();

    uint32_t Open(std::string name);
    // Open with the string width of the request; the width is kept only when
    // the port opens.
    uint32_t Open(std::string name, bool wide);
    uint32_t Write(CData data, uint32_t& written);
    uint32_t Ioctl(uint32_t code, CData input, CData& output);
    uint32_t RegisterCallback(uint32_t code);
    uint32_t UnregisterCallback(uint32_t code);
    bool IsCallbackRegistered(uint32_t code);
    // Called by the port for each of its events.
    void Event(uint32_t code, CData payload);

    const std::string& GetLockKey() const { return m_lockKey; }
    bool HoldsLock() const { return m_holdsLock.load() != 0; }
    void SetHoldsLock(bool holds) { m_holdsLock.store(holds ? 1 : 0); }
    bool IsWide() const { return m_wide.load() != 0; }
    bool IsRemote() const { return m_remote; }
    void* GetHandle();
    // The handle and its open port (null when none is open).
    void* GetHandle(std::shared_ptr<CPHDevice>* device);
    // The port whose member the connection is; set and cleared by the port
    // as the connection joins and leaves it.
    const CPHDevice* MemberOf() const { return m_memberOf.load(); }
    void SetMemberOf(const CPHDevice* device) { m_memberOf.store(device); }
    // True when a port (or configuration port) is open.
    bool IsOpen() { return GetHandle() != nullptr; }
    // The connection's address in trace lines.
    unsigned Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

protected:
    // Closes the port without taking the state lock again.
    uint32_t ClosePort();

private:
    bool RefusedToRemote(uint32_t code);

    std::string m_lockKey;
    std::atomic<int> m_holdsLock;
    std::string m_portPart;
    std::set<uint32_t> m_codes;
    std::atomic<void*> m_handle;
    // The open port of m_handle, under the state lock: requests reach it
    // without the registry.
    std::shared_ptr<CPHDevice> m_device;
    std::atomic<const CPHDevice*> m_memberOf;
    std::atomic<int> m_wide;
    const bool m_remote;

    // Open, Close and the port state of one connection are serialised.
    std::recursive_mutex m_stateLock;
    std::mutex m_codesLock;
};
