// The parallel transport's component: one object per port name, holding the
// one printer handle a parallel line carries and its port object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ComponentInterface.h"
#include "Lock.h"
#include "ParallelPort.h"

namespace KZParallel {

class CKZParallelComponent : public CComponentInterface {
public:
    explicit CKZParallelComponent(std::string port);
    ~CKZParallelComponent() override;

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
    // The port object when handle is the open one.
    std::shared_ptr<CParallelPort> PortObject(void* handle);

    // Guards the slot and the port object. A write or ioctl in flight holds
    // its own reference, so the object outlives a Close that runs meanwhile.
    CLock m_lock;
    std::shared_ptr<CParallelPort> m_parallelPort;
    void* m_handle;
};

} // namespace KZParallel
