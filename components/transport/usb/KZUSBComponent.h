// The USB transport's component: one object per port name; every call goes
// to the process-wide manager.
#pragma once

#include <cstdint>
#include <string>

#include "ComponentInterface.h"
#include "UpdateUSB.h"

namespace KZUSB {

class CKZUSBComponent : public CComponentInterface {
public:
    explicit CKZUSBComponent(std::string port) : CComponentInterface(std::move(port)) {}

    uint32_t Open(void* handle, std::string deviceClass) override;
    uint32_t Close(void* handle, uint32_t lowerResult) override;
    uint32_t Write(void* handle, CData data, uint32_t* written) override;
    uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out) override;
    int Event(void* handle, uint32_t code, CData data) override { return 0; }

    // Called by the framework.
    static int Initialize();
    static void Cleanup();
    // Configuration requests on handles the transport does not know.
    static uint32_t Ioctl(uint32_t code, CData in, CData* out);

    static CUpdateUSB* m_pUpdateUSB;
};

} // namespace KZUSB
