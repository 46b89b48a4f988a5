// One parallel port reached through the kernel's ppdev interface, with one
// printer handle.
//
// The port is claimed from the kernel while a client holds the lock; the
// power thread and the input thread claim it briefly when nobody does. The
// claim has holders (the lock holder, a read run of the input thread, a
// reading of the power thread, a reset): the descriptor claims the port when
// the first holder takes it and releases it when the last one lets go, so a
// thread's claim never fails because the descriptor holds the port already,
// and never takes the port from the lock holder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Data.h"
#include "DeviceThreads.h"
#include "Event.h"
#include "Lock.h"

namespace KZParallel {

class CParallelPort {
public:
    CParallelPort();
    ~CParallelPort();
    CParallelPort(const CParallelPort&) = delete;
    CParallelPort& operator=(const CParallelPort&) = delete;

    // type is POS_DEVICE_KZ or POS_DEVICE_JX.
    uint32_t Open(void* handle, std::string port, uint32_t type);
    // Stops the threads and closes the device file.
    uint32_t Close(void* handle);
    uint32_t Write(void* handle, CData data, uint32_t* written);
    // code with the wide-string bit cleared.
    uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out);

    void SendEvent(uint32_t code, CData data);

    // Ends a claim that waits for another holder; blocked in every thread
    // except around such a claim.
    static int InterruptSignal();

private:
    // Holders of the claim.
    enum : uint32_t { HOLDER_LOCK = 1, HOLDER_READ_RUN = 2, HOLDER_READING = 4, HOLDER_RESET = 8 };

    uint32_t OpenPort(uint32_t type);
    // Under the state lock. Take claims the port for who (the kernel is
    // asked only when nobody holds it yet); Drop lets go for who and
    // releases the port when nobody holds it any more.
    bool Take(uint32_t who);
    void Drop(uint32_t who);
    void CloseDevice();

    void SetPortPower(uint32_t value);
    uint32_t GetPortPower();
    uint32_t HandleConnectionControl(uint32_t request);
    uint32_t HandleDisconnect(uint32_t release);
    uint32_t HandleReset(void* handle);
    uint32_t DevIoControl(void* handle, const CData& in, CData* out);
    uint32_t IoctlOf(void* handle, uint32_t code, const CData& in, CData* out);

    // Threads.
    void ThreadPower();
    void ThreadInput();
    // The reading to report once the device was seen on: the port set to
    // nibble mode with a short time-out, or OFF when that fails.
    uint32_t PrepareOn(uint32_t reading);

    CLock m_stateLock;     // ppdev calls, the claim, the descriptor
    CLock m_intervalLock;  // the poll interval
    std::atomic<void*> m_handle;
    std::string m_port;
    std::atomic<uint32_t> m_power;
    int m_fd;  // -1 while closed or released
    // The power and input threads (and the kit's event thread, which this
    // port gives nothing to send) with their stop event.
    TransportFramework::CDeviceThreads m_threads;
    CEvent m_wake;
    CEvent m_cancel;
    CEvent m_writeDisabled;
    CEvent m_released;
    CEvent m_started;
    uint32_t m_claimedBeforeRelease;
    uint32_t m_interval;
    std::string m_path;
    uint32_t m_holders;  // who holds the claim (0: the port is not claimed)
    // A claim waits while another driver or process holds the port; Close
    // interrupts such a wait, whichever thread waits (a port thread, or a
    // request thread taking the lock or resetting), instead of waiting for
    // it. Claims run under the state lock, so one thread at most waits.
    std::atomic<bool> m_closing;
    std::mutex m_claimerLock;  // guards the two below
    bool m_claimWaits;
    pthread_t m_claimer;  // the thread inside the claim
    // The kernel's claim of fd, interruptible by Close (-1 with EINTR, also
    // when Close came first).
    int Claim(int fd);
    void InterruptClaims();
    // The port's threads keep the signal blocked: the layers above run on
    // them when an event goes up, and none of their calls may end early.
    static void EnterThread();
};

} // namespace KZParallel
