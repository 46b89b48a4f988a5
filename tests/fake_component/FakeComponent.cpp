// One source, several plug-ins: FAKE_KEY names the component, FAKE_LAYER
// makes it a layer (else a transport). See FakeComponent.h.
#include "FakeComponent.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "PHCodes.h"
#include "Lock.h"
#include "PHString.h"
#include "Paths.h"
#include "PortHandler.h"
#include "PropertyHandler.h"

#ifndef FAKE_KEY
#error "FAKE_KEY names the component"
#endif
#ifndef FAKE_LAYER
// Builds a plug-in whose results are steered by number properties and whose calls can be traced to
// a file. InitializePortHandlerComponent stores the host's service functions and hands out the
// entry points; Open then files the neighbour's functions under the port handle, and later calls
// look them up there. A configured result is applied first; after that a layer passes the call
// down, while a transport answers it itself. Events go up through the neighbour's Event function.
// UnloadPortHandlerComponent clears the service table again.
#define FAKE_LAYER 0
#endif
#ifndef FAKE_PORT_TYPE
#define FAKE_PORT_TYPE ""
#endif
#ifndef FAKE_CLASS
// Names the branch under /stack/ in which Install writes and Remove deletes this component's
// entry.
#define FAKE_CLASS "KZ"
#endif

namespace fake_component {

// All pointers are null before initialization and after unloading, so each use tests the one it
// needs before calling it.
_PORTHANDLERPROPERTY g_service = {};

struct Port {
    // The base of the property paths that Answer builds for this port.
    std::string name;
    // A copy of the table given to Open, or an empty one when none was given. A layer uses its
    // Close, Write and Ioctl to call down; Event leads up.
    _PORTHANDLERCOMPONENT adjacent;
};

// Destroyed when the library is unloaded; no port is open by then.
// Every call looks its port up; only opens and closes change the map.
CSharedLock g_portsLock = VELTRA_SHARED_LOCK_INIT;
std::map<void*, Port> g_ports;

// Copies the entry out under the shared lock, so calls into neighbouring components run without it
// and a slow one does not hold up opens and closes.
bool FindPort(void* handle, Port* port)
{
    CSharedGuard guard(g_portsLock);
    auto found = g_ports.find(handle);
    if (found == g_ports.end())
        return false;
    *port = found->second;
    return true;
}

std::string Hex(const CData& data)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < data.GetLength(); ++i) {
        std::snprintf(two, sizeof(two), "%02x", data.GetBuffer()[i]);
        out += two;
    }
    return out;
}

int HandleNumber(void* handle)
{
    // Handles are treated as small numbers carried in a pointer; one that does not fit an int is
    // cut in the trace.
    return static_cast<int>(reinterpret_cast<uintptr_t>(handle));
}

// Call records are on when VELTRA_FAKE_TRACE names a file; without them a
// large write costs no formatting (benchmarks measure the daemon).
bool Tracing()
{
    const char* path = std::getenv("VELTRA_FAKE_TRACE");
    return path != nullptr && *path != 0;
}

void Record(const std::string& line)
{
    const char* path = std::getenv("VELTRA_FAKE_TRACE");
    if (path == nullptr || *path == 0)
        return;
    // The line is put together first and written with a single call on a descriptor opened for
    // appending, so that records of several threads or plug-ins do not mix within a line. A file
    // that cannot be opened loses the record without an error.
    const std::string text = std::string(FAKE_KEY) + " " + line + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

// A number property of the port, addressed to this component.
bool Answer(const std::string& port, const std::string& what, uint32_t* value)
{
    // True means that the host had a value. For port "/p" and "OpenResult" the path is "/p/Fake.",
    // then FAKE_KEY, then ".OpenResult".
    if (g_service.GetNumber == nullptr)
        return false;
    return g_service.GetNumber(port + "/Fake." FAKE_KEY "." + what, value) != 0;
}

// Gives eight digits with leading zeros, in lower case: 0x1A becomes 0000001a. Property names such
// as "Result.0000001a" must be written the same way.
std::string CodeText(uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", code);
    return text;
}

// Copies the bytes because the offset need not be aligned, and reads them in the machine's byte
// order. Data that is too short gives 0, so a sleep request without a full word does not wait.
uint32_t ReadWord(const CData& data, size_t offset)
{
    uint32_t value = 0;
    if (data.GetLength() >= offset + 4)
        std::memcpy(&value, data.GetBuffer() + offset, 4);
    return value;
}

// PHR_NOT_SUPPORTED tells Ioctl that the code is not a test code, and Ioctl then goes on to its
// default answer.
uint32_t TestIoctl(void* handle, const Port& port, uint32_t code, const CData& input, CData* output)
{
    switch (code) {
    case FAKE_IOCTL_RAISE: {
        if (input.GetLength() < 4 || port.adjacent.Event == nullptr)
            return PHR_INVALID_PARAMETER;
        const uint32_t event = ReadWord(input, 0);
        const CData payload(input.GetBuffer() + 4, input.GetLength() - 4);
        PHEventFunc up = port.adjacent.Event;
        // The event is raised from a thread other than the caller's. Joining it means that the
        // handlers above have returned before this request does.
        std::thread raiser([=] { up(handle, event, payload); });
        raiser.join();
        return PHR_SUCCESS;
    }
    case FAKE_IOCTL_SLEEP:
        std::this_thread::sleep_for(std::chrono::milliseconds(ReadWord(input, 0)));
        return PHR_SUCCESS;
    case FAKE_IOCTL_MAKEPORT: {
        const char* bytes = reinterpret_cast<const char*>(input.GetBuffer());
        const std::string text(bytes, input.GetLength());
        // The input is the configuration port, a zero byte and the document. One zero at the end
        // of the document is dropped, and a missing separator is refused.
        const size_t zero = text.find('\0');
        if (zero == std::string::npos || g_service.MakePort == nullptr)
            return PHR_INVALID_PARAMETER;
        const std::string configPort = text.substr(0, zero);
        std::string document = text.substr(zero + 1);
        if (!document.empty() && document.back() == '\0')
            document.pop_back();
        int result = 0;
        // The thread captures by reference, which holds because it is joined before result is read
        // and before the strings go out of scope.
        std::thread maker([&] { result = g_service.MakePort(configPort, document); });
        maker.join();
        // The request succeeds even when MakePort does not; its own result is handed back as a
        // word in the output.
        if (output != nullptr) {
            const uint32_t word = static_cast<uint32_t>(result);
            *output = CData(&word, sizeof(word));
        }
        return PHR_SUCCESS;
    }
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// A configuration request for the component as a whole (FakeComponent.h).
uint32_t ComponentIoctl(uint32_t code, CData input, CData* output)
{
    const std::string path = CPHString::ExtractString(input, 0);
    switch (code) {
    case PH_CONFIG_GET_COMPONENT_UI: {
        // Mode 0 returns the document with success, 1 returns it together with PHR_NOT_SUPPORTED,
        // and 2 returns that code with no document.
        uint32_t mode = 0;
        if (g_service.GetNumber != nullptr)
            g_service.GetNumber("/Fake." FAKE_KEY ".UI", &mode);
        if (mode != 2 && output != nullptr) {
            const std::string document = FakeDocument(FAKE_KEY, FAKE_PORT_TYPE, path);
            *output = CData(document.data(), document.size(), "", 1);
        }
        return mode == 0 ? PHR_SUCCESS : PHR_NOT_SUPPORTED;
    }
    case PH_CONFIG_ADD_PORT:
        return PHR_SUCCESS;
    case PH_CONFIG_DELETE_PORT: {
        uint32_t result = PHR_SUCCESS;
        Answer(path, "Result." + CodeText(code), &result);
        return result;
    }
    default:
        return PHR_NOT_SUPPORTED;
    }
}

uint32_t Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* adjacent)
{
    Record("Open " + std::to_string(HandleNumber(handle)) + " " + name);
    // A configured failure returns before the port is stored, so a failed open leaves nothing to
    // close.
    uint32_t result = PHR_SUCCESS;
    if (Answer(name, "OpenResult", &result) && result != PHR_SUCCESS)
        return result;
    // A layer needs a component below it.
    if (FAKE_LAYER && (adjacent == nullptr || adjacent->Ioctl == nullptr))
        return PHR_ALLOCATION_ERROR;
    CLockGuard<CSharedLock> guard(g_portsLock);
    // A handle that is already open is refused and its first entry stays as it was.
    if (g_ports.count(handle) != 0)
        return PHR_INVALID_HANDLE;
    g_ports[handle] = Port{name, adjacent ? *adjacent : _PORTHANDLERCOMPONENT{}};
    return PHR_SUCCESS;
}

uint32_t Close(void* handle)
{
    Record("Close " + std::to_string(HandleNumber(handle)));
    Port port;
    {
        // Looking up and erasing under one exclusive lock lets only one of two closes succeed. The
        // lock is released before the component below is called, which is why the entry is copied
        // first.
        CLockGuard<CSharedLock> guard(g_portsLock);
        auto found = g_ports.find(handle);
        if (found == g_ports.end())
            return PHR_INVALID_HANDLE;
        port = found->second;
        g_ports.erase(found);
    }
    // A layer closes the components below it first.
    if (FAKE_LAYER)
        return port.adjacent.Close ? port.adjacent.Close(handle) : PHR_INVALID_HANDLE;
    return PHR_SUCCESS;
}

uint32_t Write(void* handle, CData data, uint32_t* written)
{
    if (Tracing())
        Record("Write " + std::to_string(HandleNumber(handle)) + " " + Hex(data));
    Port port;
    if (!FindPort(handle, &port))
        return PHR_INVALID_HANDLE;
    // Checked before anything is passed on, so a refused write does not reach the component below
    // and leaves written unset.
    uint32_t result = PHR_SUCCESS;
    if (Answer(port.name, "WriteResult", &result) && result != PHR_SUCCESS)
        return result;
    if (FAKE_LAYER)
        return port.adjacent.Write ? port.adjacent.Write(handle, data, written) : PHR_NOT_SUPPORTED;
    if (written != nullptr)
        *written = static_cast<uint32_t>(data.GetLength());
    return PHR_SUCCESS;
}

uint32_t Ioctl(void* handle, uint32_t code, CData input, CData* output)
{
    if (Tracing())
        Record("Ioctl " + std::to_string(HandleNumber(handle)) + " " + CodeText(code) + " " + Hex(input));
    Port port;
    if (!FindPort(handle, &port))
        return ComponentIoctl(PHCode(code), input, output);  // not one of its ports: a configuration port
    // Properties are named after PHCode(code), while the trace and the component below get the
    // code as it came.
    const std::string narrow = CodeText(PHCode(code));
    uint32_t result = PHR_SUCCESS;
    // A configured result ends the request here, in a layer too, so nothing below sees it. Output
    // is set only when it is configured as well.
    if (Answer(port.name, "Result." + narrow, &result)) {
        uint32_t value = 0;
        if (output != nullptr && Answer(port.name, "Output." + narrow, &value))
            *output = CData(&value, sizeof(value));
        return result;
    }
    if (FAKE_LAYER)
        return port.adjacent.Ioctl ? port.adjacent.Ioctl(handle, code, input, output) : PHR_NOT_SUPPORTED;

    result = TestIoctl(handle, port, PHCode(code), input, output);
    if (result != PHR_NOT_SUPPORTED)
        return result;
    uint32_t value = 0;
    if (output != nullptr) {
        // A transport without a configured output returns the input, so a caller can check that
        // its data made the trip.
        if (Answer(port.name, "Output." + narrow, &value))
            *output = CData(&value, sizeof(value));
        else
            *output = input;
    }
    return PHR_SUCCESS;
}

void Event(void* handle, uint32_t code, CData payload)
{
    if (Tracing())
        Record("Event " + std::to_string(HandleNumber(handle)) + " " + CodeText(code) + " " + Hex(payload));
    Port port;
    // An event for a port that is not open is dropped without a report, since this function
    // returns nothing.
    if (FindPort(handle, &port) && port.adjacent.Event != nullptr)
        port.adjacent.Event(handle, code, payload);
}

} // namespace fake_component

extern "C" {

// Returns 1 on success and 0 on refusal. The call is recorded before any check, so a refused start
// leaves its "Init" line too.
__attribute__((visibility("default"))) int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service,
                                                                          _PORTHANDLERCOMPONENT* entries)
{
    fake_component::Record("Init");
    if (service == nullptr || entries == nullptr)
        return 0;
    // A component asked to refuse its start (for start-up failure tests).
    const char* refuse = std::getenv("VELTRA_FAKE_REFUSE");
    if (refuse != nullptr && std::strcmp(refuse, FAKE_KEY) == 0)
        return 0;
    fake_component::g_service = *service;
    entries->Open = fake_component::Open;
    entries->Close = fake_component::Close;
    entries->Write = fake_component::Write;
    entries->Ioctl = fake_component::Ioctl;
    // A transport has nothing below it to raise events, so it offers no entry for them.
    entries->Event = FAKE_LAYER ? fake_component::Event : nullptr;
    return 1;
}

__attribute__((visibility("default"))) void UnloadPortHandlerComponent()
{
    fake_component::Record("Unload");
    fake_component::g_service = {};
}

__attribute__((visibility("default"))) void GetVersion(int32_t* major, int32_t* minor, int32_t* build,
                                                       int32_t* revision)
{
    if (major)
        *major = 1;
    if (minor)
        *minor = 0;
    if (build)
        *build = 0;
    if (revision)
        *revision = 0;
}

// Writes this component's entries into the configuration file.
__attribute__((visibility("default"))) int Install(const char* libraryPath)
{
    CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
    // Old entries go first, so that no key from an earlier installation stays beside the two
    // written below.
    configuration.Delete("/components/" FAKE_KEY);
    configuration.Delete("/stack/" FAKE_CLASS "/" FAKE_KEY);
    bool ok = configuration.Set("/components/" FAKE_KEY "/filename", std::string(libraryPath ? libraryPath : ""));
    // The call stands before "&& ok", so the second entry is written even when the first one
    // failed, and either failure gives 0.
    ok = configuration.Set("/stack/" FAKE_CLASS "/" FAKE_KEY "/requiredName", std::string("/PortType")) && ok;
    return ok ? 1 : 0;
}

__attribute__((visibility("default"))) int Remove()
{
    CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
    // Both deletions run before their results are joined, so a failure of the first does not leave
    // the second entry behind.
    const bool a = configuration.Delete("/components/" FAKE_KEY);
    const bool b = configuration.Delete("/stack/" FAKE_CLASS "/" FAKE_KEY);
    return a && b ? 1 : 0;
}

} // extern "C"
