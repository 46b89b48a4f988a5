// The serial transport's component: one object per port name, shared by a
// printer handle (KZ or JX) and a display handle (WY) on the same line.
#pragma once

#include <signal.h>
#include <cstdint>
#include <memory>
#include <string>

#include "ComponentInterface.h"
#include "Lock.h"
#include "SerialPort.h"

namespace KZSerial {

class CKZSERIALComponent : public CComponentInterface {
public:
    explicit CKZSERIALComponent(std::string port);
    ~CKZSERIALComponent() override;

    uint32_t Open(void* handle, std::string deviceClass) override;
    uint32_t Close(void* handle, uint32_t lowerResult) override;
    uint32_t Write(void* handle, CData data, uint32_t* written) override;
    uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out) override;
    int Event(void* handle, uint32_t code, CData data) override { return 0; }

    // Called by the framework.
    static int Initialize();
    static void Cleanup();
    // Configuration ioctls on handles this transport does not know.
    static uint32_t Ioctl(uint32_t code, CData in, CData* out);

private:
    std::shared_ptr<CSerialPort> GetLine();
    uint32_t HandleConfigChange(void* handle);
    uint32_t Reopen(void* caller, const CSerialPort::Users& users, const CSerialPort::LineSettings& settings,
                    bool* opened);

    // Guards the slots and the line. A line whose last user left is detached
    // here and shut down outside the lock; the next open makes a new one.
    CLock m_lock;
    void* m_printer;  // handle opened as KZ or JX
    void* m_display;  // handle opened as WY
    uint32_t m_printerType;
    uint32_t m_displayType;
    std::shared_ptr<CSerialPort> m_line;

    static sigset_t m_oldset;
};

} // namespace KZSerial
