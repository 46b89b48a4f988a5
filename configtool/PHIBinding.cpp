/*
 * Forwards the calls on a handle to functions of the client library, and builds text requests and
 * their replies on top of Ioctl. Open stores the handle that Lock, Unlock, Ioctl and Close then
 * pass on; without one they return PHR_INVALID_HANDLE before touching the library. The loaded
 * library and the function slots are shared by all objects, while the handle and the reason kept
 * for Explain belong to one. A failed look-up leaves its slot null, so the next call tries again.
 */
#include "PHIBinding.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <algorithm>

#include "Data.h"
#include "Log.h"
#include "Messages.h"
#include "PHString.h"
#include "Paths.h"
#include "TermCommand.h"
#include "TermLog.h"

void* CPHI::s_hLibrary = nullptr;
decltype(&::Open) CPHI::s_fOpen = nullptr;
decltype(&::Close) CPHI::s_fClose = nullptr;
decltype(&::Lock) CPHI::s_fLock = nullptr;
decltype(&::Unlock) CPHI::s_fUnlock = nullptr;
decltype(&::Ioctl) CPHI::s_fIoctl = nullptr;

namespace {

// Why the last load or look-up failed (the loader's words).
std::string g_loadProblem;

void LogUnableToLoad(const std::string& path)
{
    LogMsg(0, "Unable to Load libVeltra.so file for location %s", path.c_str());
}

} // namespace

CPHI::~CPHI() { Close(); }

void* CPHI::GetFunctionPointer(const char* symbol)
{
    const std::string path = VeltraPaths::ClientLibrary();
    if (s_hLibrary == nullptr) {
        s_hLibrary = dlopen(path.c_str(), RTLD_LAZY);
        if (s_hLibrary == nullptr) {
            const char* why = dlerror();
            g_loadProblem = why != nullptr ? why : path;
            LogUnableToLoad(path);
            return nullptr;
        }
    }
    // Drops any older loader error, so that the text read after dlsym belongs to this look-up.
    dlerror();
    void* address = dlsym(s_hLibrary, symbol);
    if (address == nullptr) {
        const char* why = dlerror();
        g_loadProblem = why != nullptr ? why : path + ": " + symbol;
    }
    return address;
}

template <class F>
unsigned int CPHI::Bind(F& slot, const char* symbol)
{
    // Cleared even when the slot is already filled, so a call that binds drops the reason left by
    // an earlier failure.
    m_bindingProblem.clear();
    if (slot == nullptr)
        slot = reinterpret_cast<F>(GetFunctionPointer(symbol));
    if (slot != nullptr)
        return PHR_SUCCESS;
    m_bindingProblem = g_loadProblem;
    LogUnableToLoad(VeltraPaths::ClientLibrary());
    return PHR_COMMUNICATION_ERROR;
}

unsigned int CPHI::Open(const char* name)
{
    if (m_handle != nullptr)
        Close();
    // An empty name returns before Bind is reached, and Close above may just have stored a reason;
    // without this line Explain would report that older one.
    m_bindingProblem.clear();
    if (name == nullptr || *name == '\0')
        return PHR_INVALID_PARAMETER;
    unsigned int r = Bind(s_fOpen, "Open");
    if (r != PHR_SUCCESS)
        return r;
    void* handle = nullptr;
    r = s_fOpen(name, &handle);
    if (r == PHR_SUCCESS) {
        m_handle = handle;
        m_portName = name;
    } else {
        m_handle = nullptr;
        m_portName.clear();
    }
    return r;
}

unsigned int CPHI::Close()
{
    // The handle is forgotten before the library is asked to close it, so a failed close is not
    // tried again by the destructor or the next Open.
    void* const handle = m_handle;
    m_handle = nullptr;
    m_portName.clear();
    if (handle == nullptr)
        return PHR_INVALID_HANDLE;
    const unsigned int r = Bind(s_fClose, "Close");
    return r != PHR_SUCCESS ? r : s_fClose(handle);
}

unsigned int CPHI::Lock(unsigned int timeout)
{
    if (m_handle == nullptr)
        return PHR_INVALID_HANDLE;
    const unsigned int r = Bind(s_fLock, "Lock");
    return r != PHR_SUCCESS ? r : s_fLock(m_handle, timeout);
}

unsigned int CPHI::Unlock()
{
    if (m_handle == nullptr)
        return PHR_INVALID_HANDLE;
    const unsigned int r = Bind(s_fUnlock, "Unlock");
    return r != PHR_SUCCESS ? r : s_fUnlock(m_handle);
}

unsigned int CPHI::Ioctl(unsigned int code, void* in, unsigned long inLength, void* out, unsigned long outLength,
                         unsigned long* returned)
{
    if (m_handle == nullptr)
        return PHR_INVALID_HANDLE;
    const unsigned int r = Bind(s_fIoctl, "Ioctl");
    return r != PHR_SUCCESS ? r : s_fIoctl(m_handle, code, in, inLength, out, outLength, returned);
}

unsigned int CPHI::Request(unsigned int code, const std::string& text, std::string* reply)
{
    if (reply != nullptr)
        reply->clear();
    // One byte is kept for the ending zero: the longest text that goes out has 10239 bytes.
    if (text.size() + 1 > kBufferSize)
        return PHR_INVALID_PARAMETER;
    std::vector<char> in(kBufferSize, 0);
    std::copy(text.begin(), text.end(), in.begin());
    std::vector<char> out(reply != nullptr ? kBufferSize : 0, 0);
    unsigned long returned = 0;
    unsigned int r = Ioctl(code, in.data(), in.size(), out.empty() ? nullptr : out.data(), out.size(), &returned);
    const bool changes = (code & PH_LOCK_BIT) != 0;
    // A reply of 25000 bytes does not fit the first buffer of 10240, so the buffer grows to 25000
    // for the second call; if the reply has grown meanwhile, up to two more calls follow.
    for (int again = 0; again < 3 && reply != nullptr && !changes && r == PHR_INSUFFICIENT_RESOURCES &&
                        returned > out.size() && returned <= kLargestReply;
         ++again) {
        out.assign(returned, 0);
        returned = 0;
        r = Ioctl(code, in.data(), in.size(), out.data(), out.size(), &returned);
    }
    // A cut reply can report more bytes than were stored: 20000 against a buffer of 10240 yields
    // 10240 here, which keeps the copy inside the buffer.
    if (reply != nullptr)
        reply->assign(out.data(), std::min<size_t>(returned, out.size()));
    return r;
}

std::vector<std::string> CPHI::PackedStrings(const std::string& reply)
{
    std::vector<std::string> strings;
    CData rest(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
    // Nothing else in the loop shortens rest, so reaching its end depends on ExtractString taking
    // each string off the front.
    while (rest.GetLength() > 0) {
        std::string s = CPHString::ExtractString(rest, 0);
        if (s.empty())
            break;
        strings.push_back(std::move(s));
    }
    return strings;
}

std::wstring CPHI::Explain(unsigned int result) const
{
    // Comes first because a failed Bind also returns PHR_COMMUNICATION_ERROR and would otherwise
    // be put down to the service below.
    if (!m_bindingProblem.empty())
        return localizedString(63) + TermCommand::Printable(widen(m_bindingProblem));
    if (result != PHR_COMMUNICATION_ERROR && result != PHR_UNEXPECTED_SYSTEM_ERROR)
        return std::wstring();
    // On an open connection a system error is the service's own answer to
    // the request (a device it could not open), not a missing service.
    if (result == PHR_UNEXPECTED_SYSTEM_ERROR && m_handle != nullptr)
        return std::wstring();
    // The library tells a missing service from a broken link by neither
    // code; the service's socket does.
    const std::string socket = VeltraPaths::DaemonSocket();
    struct stat st {};
    // Only the presence of the path is tested; finding it does not prove that a service is
    // listening there.
    if (stat(socket.c_str(), &st) != 0)
        return localizedString(64);
    return localizedString(65) + TermCommand::Printable(widen(socket));
}
