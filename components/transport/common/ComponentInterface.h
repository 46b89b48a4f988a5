// The abstract base of every transport component.
//
// A transport keeps one component object per device port name (the PORT part
// of CLASS/PORT); every daemon handle that opens that port, under any device
// class, reaches the same object. The connection manager routes the plug-in
// entry points to it.
#pragma once

#include <cstdint>
#include <string>

#include "Data.h"

class CComponentInterface {
public:
    explicit CComponentInterface(std::string port) : m_strPort(std::move(port)) {}
    virtual ~CComponentInterface() = default;
    CComponentInterface(const CComponentInterface&) = delete;
    CComponentInterface& operator=(const CComponentInterface&) = delete;

    // deviceClass is the CLASS part of the name the handle was opened with.
    virtual uint32_t Open(void* handle, std::string deviceClass) = 0;
    // Called when the handle no longer receives writes, ioctls or events,
    // before the component below is closed.
    virtual void ClosePrepare(void* handle) {}
    virtual uint32_t Close(void* handle, uint32_t lowerResult) = 0;
    virtual uint32_t Write(void* handle, CData data, uint32_t* written) = 0;
    virtual uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out) = 0;
    // A transport has nothing below it: it answers 0 and does nothing.
    virtual int Event(void* handle, uint32_t code, CData data) = 0;

    const std::string& GetPort() const { return m_strPort; }

private:
    const std::string m_strPort;
};
