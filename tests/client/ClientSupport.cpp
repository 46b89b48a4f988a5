/*
 * Gives the client tests their surroundings: a fresh VELTRA_ROOT tree, a list of callback
 * deliveries to wait on, and a fixture that ties both to the library and a fake daemon. Deliveries
 * are stored on the thread that makes them and reach the waiting test through one mutex and
 * condition variable. StartDaemon has to come before OpenPort, which takes the port's full name
 * from the daemon.
 */
#include "client/ClientSupport.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "PHCodes.h"

namespace clienttest {

TempRoot::TempRoot() : CTempDir("veltra-client-")
{
    MakeDirectories({"/var/norva/veltra", "/etc/norva/veltra"});
    setenv("VELTRA_ROOT", Path().c_str(), 1);
}

void Recorder::Callback(void* context, unsigned int code, void* data, unsigned long length)
{
    Recorder* self = static_cast<Recorder*>(context);
    if (self->running.fetch_add(1) != 0)
        self->overlapped = true;
    Call call;
    call.code = code;
    call.nullData = data == nullptr;
    if (data != nullptr)
        call.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    call.thread = ThreadId();
    call.startMs = fake::NowMs();
    if (self->holdMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(self->holdMs.load()));
    call.endMs = fake::NowMs();
    // Counted down before the call is published, so a test that has waited for this call does not
    // still find it in running.
    self->running.fetch_sub(1);
    // Woken under the lock: a test that saw the call may end and take the
    // recorder with it, and this delivery must not touch it after that.
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_calls.push_back(call);
    self->m_changed.notify_all();
}

std::vector<Recorder::Call> Recorder::Calls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

bool Recorder::WaitCount(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_calls.size() >= count; });
}

std::string Recorder::WaitBytes(size_t count, int timeoutMs)
{
    std::string joined;
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        // Rebuilt on each check of the predicate; after a time-out the last check leaves what has
        // arrived, so the result may be shorter than count.
        joined.clear();
        for (const Call& call : m_calls)
            joined.append(call.data.begin(), call.data.end());
        return joined.size() >= count;
    });
    return joined;
}

uint32_t StateOf(const Recorder::Call& call)
{
    uint32_t v = 0;
    if (call.data.size() == 4)
        std::memcpy(&v, call.data.data(), 4);
    return v;
}

bool IsLockControl(const fake::Packet& p, uint32_t value)
{
    return p.Method() == 6 && p.Word(16) == PH_CONNECTION_CONTROL && p.Word(20) == value;
}

void AnswerLockWith(fake::FakeDaemon& d, uint32_t result)
{
    // False hands any other packet to the daemon's default answer.
    d.SetHandler([result](fake::FakeLink& link, const fake::Packet& p) {
        if (!IsLockControl(p, PH_CONNECTION_LOCK))
            return false;
        link.Reply(p, result);
        return true;
    });
}

void ClientTest::SetUp()
{
    root = std::make_unique<TempRoot>();
    lib = std::make_unique<ClientLibrary>();
}

void ClientTest::TearDown()
{
    // The library goes while its peer still runs, and the root goes last, because stopping a local
    // daemon unlinks its socket below it.
    lib.reset();
    daemon.reset();
    root.reset();
}

void ClientTest::StartDaemon(fake::FakeDaemon::Kind kind)
{
    daemon = std::make_unique<fake::FakeDaemon>(kind);
}

void* ClientTest::OpenPort(const std::string& port)
{
    void* handle = nullptr;
    EXPECT_EQ(0u, lib->Open(daemon->Name(port).c_str(), &handle));
    EXPECT_NE(nullptr, handle);
    return handle;
}

} // namespace clienttest
