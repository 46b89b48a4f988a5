#include "Configuration.h"

#include <map>

#include "Lock.h"
#include "PHCodes.h"
#include "PHServer.h"

namespace {

CStaticLock s_lock = VELTRA_STATIC_LOCK_INIT;

// Handle of each open configuration port to its name.
std::map<void*, std::string>& Ports()
{
    static auto* ports = new std::map<void*, std::string>;  // never destroyed
    return *ports;
}

bool IsOpen(void* handle)
{
    CLockGuard<CStaticLock> guard(s_lock);
    return Ports().count(handle) != 0;
}

} // namespace

uint32_t CConfiguration::Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* table)
{
    if (table == nullptr)
        return PHR_INVALID_PARAMETER;
    CLockGuard<CStaticLock> guard(s_lock);
    for (const auto& port : Ports())
        if (port.second == name)
            return PHR_INVALID_HANDLE;
    Ports()[handle] = name;
    table->Open = &CConfiguration::Open;
    table->Close = &CConfiguration::Close;
    table->Write = &CConfiguration::Write;
    table->Ioctl = &CConfiguration::Ioctl;
    return PHR_SUCCESS;
}

uint32_t CConfiguration::Close(void* handle)
{
    CLockGuard<CStaticLock> guard(s_lock);
    return Ports().erase(handle) != 0 ? PHR_SUCCESS : PHR_INVALID_HANDLE;
}

uint32_t CConfiguration::Write(void* handle, CData, uint32_t* written)
{
    if (!IsOpen(handle))
        return PHR_INVALID_HANDLE;
    if (written != nullptr)
        *written = 0;
    return PHR_NOT_SUPPORTED;
}

uint32_t CConfiguration::Ioctl(void* handle, uint32_t code, CData, CData*)
{
    if (!IsOpen(handle))
        return PHR_INVALID_HANDLE;
    switch (PHCode(code)) {
    case PH_CONNECTION_CONTROL:
        return PHR_SUCCESS;
    case PH_CONFIG_CHANGED:
        PHServer::ConfigurationChanged();
        return PHR_SUCCESS;
    default:
        return PHR_NOT_SUPPORTED;
    }
}
