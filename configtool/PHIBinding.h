// The tool's binding to the client library: libVeltra is loaded at run time
// from its installed place (below VELTRA_ROOT when that is set) and its
// functions are bound by name on first use. The tool runs, and shows its
// menus, without the library: every call then answers
// PHR_COMMUNICATION_ERROR, and Explain() says why.
//
// One CPHI wraps one handle of the library, closed with the object.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Veltra.h"

class CPHI {
public:
    CPHI() = default;
    ~CPHI();
    CPHI(const CPHI&) = delete;
    CPHI& operator=(const CPHI&) = delete;

    // A handle already open is closed first. An empty name opens nothing
    // (PHR_INVALID_PARAMETER).
    unsigned int Open(const char* name);
    // PHR_INVALID_HANDLE without an open handle.
    unsigned int Close();
    unsigned int Lock(unsigned int timeout);
    unsigned int Unlock();
    unsigned int Ioctl(unsigned int code, void* in, unsigned long inLength, void* out, unsigned long outLength,
                       unsigned long* returned);

    // Size of every request buffer, and of the first reply buffer.
    static constexpr size_t kBufferSize = 10240;
    // Largest reply the tool reads again in a larger buffer.
    static constexpr size_t kLargestReply = 16u << 20;

    // Sends text in a request buffer of kBufferSize bytes (the text, a zero
    // byte, zeros to the end); a text that does not fit is not sent
    // (PHR_INVALID_PARAMETER). With a reply, *reply receives exactly the
    // bytes the service returned. A reply longer than the buffer of a
    // request that changes nothing is asked for again with the size the
    // library reported (a few times at most, as the reply may grow); a
    // change is never sent twice, and its cut reply keeps
    // PHR_INSUFFICIENT_RESOURCES.
    unsigned int Request(unsigned int code, const std::string& text, std::string* reply);
    // The strings of a packed list (each ended by a zero byte, the list by an
    // empty string), read within the reply's length only.
    static std::vector<std::string> PackedStrings(const std::string& reply);

    // Why a call of this object failed, as a line for the screen: the client
    // library missing (with the loader's reason), the service not running,
    // or empty for any other result.
    std::wstring Explain(unsigned int result) const;

    const std::string& PortName() const { return m_portName; }

    // The address of an export of the library, loading it first when it is
    // not loaded yet; null (and logged) when either fails. The library is
    // never unloaded.
    static void* GetFunctionPointer(const char* symbol);

private:
    // Binds the export to its slot; PHR_SUCCESS, or PHR_COMMUNICATION_ERROR
    // (logged) when it cannot be had.
    template <class F>
    unsigned int Bind(F& slot, const char* symbol);

    void* m_handle = nullptr;
    std::string m_portName;
    // Why the last binding of this object failed; empty when it did not.
    std::string m_bindingProblem;

    static void* s_hLibrary;
    static decltype(&::Open) s_fOpen;
    static decltype(&::Close) s_fClose;
    static decltype(&::Lock) s_fLock;
    static decltype(&::Unlock) s_fUnlock;
    static decltype(&::Ioctl) s_fIoctl;
};
