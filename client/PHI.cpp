// The exported C interface of libVeltra: copies between the caller's buffers
// and the library's, one trace line on entry and one on exit of every call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "EventQueue.h"
#include "LibraryThreads.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHIConnection.h"
#include "Veltra.h"

namespace {

constexpr unsigned kVersion[4] = {2, 0, 13, 0};

// Handles are small table numbers carried in a pointer, so they are converted and not
// dereferenced. Numbering starts at 1; a null handle prints as 0.
int HandleNumber(const void* handle)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// "%d" of a value the caller may not have given: "NULL" then. Made for every
// call, it is formatted only when the trace lines (level 3) are wanted.
struct Number {
    explicit Number(const unsigned long* value)
    {
        // The text is passed to the log call even when the level is off, so it must be a valid
        // string then too.
        text[0] = '\0';
        if (!LogLevelWanted(3))
            return;
        if (value == nullptr)
            std::snprintf(text, sizeof(text), "NULL");
        else
            std::snprintf(text, sizeof(text), "%d", static_cast<int>(*value));
    }
    // The longest text, -2147483648, needs 12 bytes with its terminator. The object lives until
    // the end of the full log statement, so its text may be passed directly.
    char text[24];
};

// Copies the bytes because a caller's buffer need not be aligned for a 32-bit read.
uint32_t U32(const void* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

constexpr uint32_t kUnloadWaitMs = 60000;

// Load: the queue, the handle table and the banner. Unload: every connection
// closed, its queued deliveries dropped before it goes, the queue emptied, and
// every thread of the library ended. The statics these use are built by the
// calls below, so they outlive this object.
struct CLibrary {
    CLibrary()
    {
        // A wait of 0 cannot hold up loading. The call is here so that the thread registry exists
        // before this constructor ends.
        LibraryThreads::JoinAll(0);
        CEventQueue::Init();
        CPHIConnection::InitTable();
        LogMsg(4, "veltra.so         : %u, %u, %u, %u", kVersion[0], kVersion[1], kVersion[2],
               kVersion[3]);
    }
    ~CLibrary()
    {
        // The order matters. Connections go first because they queue events, and an earlier
        // emptied queue could fill again. Threads are joined last because a worker ends only when
        // it finds nothing deliverable.
        CPHIConnection::DetachAll();
        CEventQueue::Free();
        // This limit comes on top of the 60 s that clearing the queue may already have taken.
        if (!LibraryThreads::JoinAll(kUnloadWaitMs))
            LogMsg(0, "** libVeltra unloaded while a callback still runs");
    }
};

// Its constructor and destructor are the load and unload steps.
CLibrary g_library;

} // namespace

extern "C" {

VELTRA_API unsigned int Open(const char* portName, void** handle)
{
    // The trace lines print the name with %s, which must not be given a null pointer.
    const char* name = portName != nullptr ? portName : "";
    LogMsg(3, "-> Open('%s', %p)", name, static_cast<void*>(handle));
    uint32_t r;
    if (portName == nullptr) {
        // A null name is refused here because CPHIConnection::Open takes a std::string, which
        // cannot be built from one. The handle is cleared as that function does, and the exit
        // trace reads it.
        if (handle != nullptr)
            *handle = nullptr;
        r = PHR_INVALID_PARAMETER;
    } else {
        r = PHGuard([&] { return CPHIConnection::Open(portName, handle); });
    }
    if (handle == nullptr)
        LogMsg(3, "<- Open('%s', NULL) <%08x>", name, r);
    else
        LogMsg(3, "<- Open('%s', %d) <%08x>", name, HandleNumber(*handle), r);
    return r;
}

// Closing stops the reconnection thread and waits for this handle's callbacks on other threads, so
// it can block. A second Close of the same handle gets PHR_INVALID_HANDLE.
VELTRA_API unsigned int Close(void* handle)
{
    LogMsg(3, "-> Close(%d)", HandleNumber(handle));
    const uint32_t r = PHGuard([&] { return CPHIConnection::Close(handle); });
    LogMsg(3, "<- Close(%d) <%08x>", HandleNumber(handle), r);
    return r;
}

// Locks nest within a connection, whichever thread asks: while the count is above zero, another
// Lock raises it and waits for the grant without sending a new request.
VELTRA_API unsigned int Lock(void* handle, unsigned int timeoutMs)
{
    LogMsg(3, "-> Lock(%d, %d)", HandleNumber(handle), static_cast<int>(timeoutMs));
    const uint32_t r = PHGuard([&] { return CPHIConnection::Lock(handle, timeoutMs); });
    LogMsg(3, "<- Lock(%d, %d) <%08x>", HandleNumber(handle), static_cast<int>(timeoutMs), r);
    return r;
}

// Only the Unlock that brings the count to zero releases the port. After two Locks the first
// Unlock takes the count from 2 to 1 and sends nothing; the second sends the unlock request. One
// more returns PHR_LOCK_REQUIRED.
VELTRA_API unsigned int Unlock(void* handle)
{
    LogMsg(3, "-> Unlock(%d)", HandleNumber(handle));
    const uint32_t r = PHGuard([&] { return CPHIConnection::Unlock(handle); });
    LogMsg(3, "<- Unlock(%d) <%08x>", HandleNumber(handle), r);
    return r;
}

// Writes the data and, when all the arguments for an answer are given, waits for the event
// eventCode and returns its data. The event is registered before the write, so an answer that
// comes at once is not missed.
VELTRA_API unsigned int SendReceive(void* handle, void* writeBuf, unsigned long writeLen,
                                    unsigned long* written, unsigned int eventCode,
                                    unsigned int timeoutMs, void* readBuf, unsigned long readLen,
                                    unsigned long* readReturned)
{
    const int h = HandleNumber(handle);
    Log(3, writeBuf, writeBuf != nullptr ? writeLen : 0,
        "-> SendReceive(%d, %p, %d, %p, %08x, %d, %p, %d, %p)", h, writeBuf,
        static_cast<int>(writeLen), static_cast<void*>(written), eventCode,
        static_cast<int>(timeoutMs), readBuf, static_cast<int>(readLen),
        static_cast<void*>(readReturned));
    // If one of these is missing the call is a plain write, which leaves readBuf and *readReturned
    // as they were.
    const bool plain = eventCode == 0 || timeoutMs == 0 || readBuf == nullptr || readLen == 0 ||
                       readReturned == nullptr;
    unsigned long accepted = 0;
    size_t copied = 0;
    const unsigned char* data = static_cast<const unsigned char*>(writeBuf);
    uint32_t r;
    // A null buffer is accepted only with length 0.
    if (writeBuf == nullptr && writeLen != 0) {
        r = PHR_INVALID_PARAMETER;
    } else if (plain) {
        r = PHGuard([&] { return CPHIConnection::Write(handle, data, writeLen, accepted); });
    } else {
        r = PHGuard([&] {
            CData reply;
            uint32_t result = CPHIConnection::SendReceive(handle, data, writeLen, accepted,
                                                          eventCode, timeoutMs, reply);
            // The whole buffer is cleared even when the call failed: a 12-byte reply in a 100-byte
            // buffer is followed by 88 zero bytes.
            std::memset(readBuf, 0, readLen);
            copied = std::min<size_t>(readLen, reply.GetLength());
            if (copied != 0)
                std::memcpy(readBuf, reply.GetBuffer(), copied);
            *readReturned = static_cast<unsigned long>(reply.GetLength());
            // The caller gets the part that fits and the full length. With readLen 8 and a reply
            // of 20 bytes, 8 are copied, *readReturned is 20 and success becomes
            // PHR_INSUFFICIENT_RESOURCES. An earlier error code is kept.
            if (result == PHR_SUCCESS && reply.GetLength() > readLen)
                result = PHR_INSUFFICIENT_RESOURCES;
            return result;
        });
    }
    // Set on failure too: the data may have been written although the answer timed out. A refused
    // call reports 0.
    if (written != nullptr)
        *written = accepted;
    Log(3, readBuf, copied, "<- SendReceive(%d, %p, %d, %s, %08x, %d, %p, %d, %s) <%08x>", h,
        writeBuf, static_cast<int>(writeLen), Number(written).text, eventCode,
        static_cast<int>(timeoutMs), readBuf, static_cast<int>(readLen),
        Number(readReturned).text, r);
    return r;
}

VELTRA_API unsigned int Ioctl(void* handle, unsigned int code, void* in, unsigned long inLen,
                              void* out, unsigned long outLen, unsigned long* outReturned)
{
    const int h = HandleNumber(handle);
    // A four-byte input is traced as one number, other lengths as a dump.
    if (in != nullptr && inLen == 4)
        LogMsg(3, "-> Ioctl(%d, %08x, (%08x), 0x%08x, %d, %p)", h, code, U32(in),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)), static_cast<int>(outLen),
               static_cast<void*>(outReturned));
    else
        Log(3, in, in != nullptr ? inLen : 0, "-> Ioctl(%d, %08x, %p, %d, %p, %d, %p)", h, code, in,
            static_cast<int>(inLen), out, static_cast<int>(outLen),
            static_cast<void*>(outReturned));

    size_t copied = 0;
    const uint32_t r = PHGuard([&] {
        // A null pointer with a length counts as no input here, whereas SendReceive refuses it.
        const CData input = (in != nullptr && inLen != 0) ? CData(in, inLen) : CData();
        CData reply;
        uint32_t result = CPHIConnection::Ioctl(handle, code, input, reply);
        const size_t length = reply.GetLength();
        if (out != nullptr) {
            // Bytes of out beyond the reply keep their old content, unlike in SendReceive.
            copied = std::min<size_t>(outLen, length);
            if (copied != 0)
                std::memcpy(out, reply.GetBuffer(), copied);
        }
        // The full length is told even without an output buffer. The request has been carried out
        // by then, so calling again with a larger buffer carries it out a second time.
        if (outReturned != nullptr)
            *outReturned = static_cast<unsigned long>(length);
        // The second test catches a null out with a large outLen: for a reply of 20 bytes and
        // outLen 64 the first test alone would report success.
        if (result == PHR_SUCCESS && (length > outLen || (out == nullptr && length != 0)))
            result = PHR_INSUFFICIENT_RESOURCES;
        return result;
    });

    if (out != nullptr && copied == 4)
        LogMsg(3, "<- Ioctl(%d, %08x, %p, %d, (%08x), %s) <%08x>", h, code, in,
               static_cast<int>(inLen), U32(out), Number(outReturned).text, r);
    else
        Log(3, out, copied, "<- Ioctl(%d, %08x, %p, %d, %p, %d, %s) <%08x>", h, code, in,
            static_cast<int>(inLen), out, static_cast<int>(outLen), Number(outReturned).text, r);
    return r;
}

// The same callback and context may be registered repeatedly for a code; each registration gets
// its own delivery of an event.
VELTRA_API unsigned int RegisterCallback(void* handle, unsigned int code, PHI_CALLBACK callback,
                                         void* context)
{
    const int h = HandleNumber(handle);
    void* function = reinterpret_cast<void*>(callback);
    LogMsg(3, "-> RegisterCallback(%d, %08x, %p, %p)", h, code, function, context);
    // Refused before the handle is looked at, so a null callback gives this code even with a bad
    // handle.
    const uint32_t r = callback == nullptr ? PHR_INVALID_PARAMETER : PHGuard([&] {
        return CPHIConnection::RegisterCallback(handle, code, callback, context);
    });
    LogMsg(3, "<- RegisterCallback(%d, %08x, %p, %p) <%08x>", h, code, function, context, r);
    return r;
}

// Removes one registration. When no equal one is left, the pair's queued deliveries for this code
// are dropped and a running one is waited for, except on the calling thread, where the context
// must outlive the callback that made this call.
VELTRA_API unsigned int UnRegisterCallback(void* handle, unsigned int code, PHI_CALLBACK callback,
                                           void* context)
{
    const int h = HandleNumber(handle);
    void* function = reinterpret_cast<void*>(callback);
    LogMsg(3, "-> UnRegisterCallback(%d, %08x, %p, %p)", h, code, function, context);
    const uint32_t r = PHGuard([&] {
        return CPHIConnection::UnRegisterCallback(handle, code, callback, context);
    });
    LogMsg(3, "<- UnRegisterCallback(%d, %08x, %p, %p) <%08x>", h, code, function, context, r);
    return r;
}

VELTRA_API void GetVersion(unsigned int* major, unsigned int* minor, unsigned int* revision,
                           unsigned int* build)
{
    // Same order as kVersion; a caller may pass null for parts it does not want.
    unsigned int* const out[4] = {major, minor, revision, build};
    for (int i = 0; i < 4; ++i)
        if (out[i] != nullptr)
            *out[i] = kVersion[i];
}

} // extern "C"
