// libVeltra loaded through dlopen, as applications and the configuration
// tool load it, with its nine functions. Header only: the program names the
// built library by VELTRA_CLIENT_LIBRARY and finds Veltra.h.
#pragma once

#include <dlfcn.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Veltra.h"

namespace testsupport {

class CClientLibrary {
public:
    // Throws std::runtime_error when the library or a function is missing.
    explicit CClientLibrary(const char* path = VELTRA_CLIENT_LIBRARY)
    {
        m_dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (m_dl == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto bind = [this](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(m_dl, name));
            if (slot == nullptr) {
                Unload();
                throw std::runtime_error(std::string("dlsym: ") + name);
            }
        };
        bind(Open, "Open");
        bind(Close, "Close");
        bind(Lock, "Lock");
        bind(Unlock, "Unlock");
        bind(SendReceive, "SendReceive");
        bind(Ioctl, "Ioctl");
        bind(RegisterCallback, "RegisterCallback");
        bind(UnRegisterCallback, "UnRegisterCallback");
        bind(GetVersion, "GetVersion");
    }
    ~CClientLibrary() { Unload(); }
    CClientLibrary(const CClientLibrary&) = delete;
    CClientLibrary& operator=(const CClientLibrary&) = delete;

    // The library, or null when it cannot be loaded (why tells).
    static std::unique_ptr<CClientLibrary> Load(std::string* why = nullptr)
    {
        try {
            return std::make_unique<CClientLibrary>();
        } catch (const std::exception& e) {
            if (why != nullptr)
                *why = e.what();
            return nullptr;
        }
    }

    void Unload()
    {
        if (m_dl != nullptr) {
            dlclose(m_dl);
            m_dl = nullptr;
        }
    }
    bool IsLoaded() const { return m_dl != nullptr; }

    decltype(&::Open) Open = nullptr;
    decltype(&::Close) Close = nullptr;
    decltype(&::Lock) Lock = nullptr;
    decltype(&::Unlock) Unlock = nullptr;
    decltype(&::SendReceive) SendReceive = nullptr;
    decltype(&::Ioctl) Ioctl = nullptr;
    decltype(&::RegisterCallback) RegisterCallback = nullptr;
    decltype(&::UnRegisterCallback) UnRegisterCallback = nullptr;
    decltype(&::GetVersion) GetVersion = nullptr;

private:
    void* m_dl = nullptr;
};

} // namespace testsupport
