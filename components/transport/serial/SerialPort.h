// One serial line shared by up to two users: a printer (KZ or JX) and a line
// display (WY), each reached through its own daemon handle. This class keeps
// the sharing (slots, lock states, flow modes, which device the line is
// switched to, writes and ioctls of each user); the line I/O is CSerialLine's
// and the threads run in the transport's device-thread kit, with their
// bodies in SerialPortThread.cpp.
#pragma once

#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <atomic>
#include <cstdint>
#include <string>

#include "Data.h"
#include "Event.h"
#include "Functions.h"
#include "Lock.h"
#include "DeviceThreads.h"
#include "SerialLine.h"

namespace KZSerial {

// A terminal setting with the DTR level of its flow mode.
struct SERIAL_PARAM {
    termios tio;
    uint8_t dtr;    // 1: DTR asserted while idle
    uint8_t spare;
};

// Targets of SendEvent.
enum : uint32_t { TARGET_PRINTER = 1, TARGET_DISPLAY = 2, TARGET_BOTH = 3 };

// Flow modes: index of the terminal setting in force.
enum : uint32_t { FLOW_NONE = 0, FLOW_DSR = 1, FLOW_CTS = 2, FLOW_DSR_CTS = 3 };

// Lock-state bits of a device.
enum : uint32_t { LOCK_EXCLUSIVE = 1, LOCK_SHARED = 2, LOCK_FULL = 4 };

// Flow-control bytes of a device on an XON/XOFF line.
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
// The modem lines a device shows its power on, and the last reading of a
// line that has none yet (the next reading then counts as a change).
constexpr uint32_t kModemMask = TIOCM_DSR | TIOCM_CTS;
constexpr uint32_t kNoModemReading = 0xFFFFFFFFu;

// The name of a flow mode, or of a power reading (the same numbers), in log
// lines.
const char* ModeName(uint32_t mode, bool xonxoff);

class CSerialPort {
public:
    CSerialPort();
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // What a line runs with, as the port's properties give it.
    struct LineSettings {
        std::string path;
        uint32_t timeout = 100;
        bool xonxoff = false;
        bool threeStatePower = false;
        uint32_t baud = 38400;
        uint32_t byteSize = 8;
        uint32_t stopBits = 0;
        uint32_t parity = 0;
        bool markReset = false;  // the reset pulse is inverted
    };
    // Reads the settings of port for a handle of type and checks them:
    // PHR_SUCCESS, or the result that refuses them.
    static uint32_t ReadSettings(const std::string& port, uint32_t type, LineSettings* settings);
    // The settings the line runs with.
    LineSettings Settings();

    // type is a POS_DEVICE_TYPE. The first open of the line takes settings
    // when given, else those the properties give.
    uint32_t Open(void* handle, const std::string& port, uint32_t type, const LineSettings* settings = nullptr);
    // Frees the handle's slot. When it was the last user the line is
    // finished (*last): the caller then runs Shutdown without holding any
    // lock that an open needs, since the line's threads may be inside event
    // calls that wait for the daemon.
    uint32_t Close(void* handle, bool* last);
    // Stops the line's threads, waits for them and closes its device file.
    void Shutdown();

    // What a reconfiguration keeps of the line's users.
    struct Users {
        void* handle[2];
        uint32_t type[2];
        uint32_t lockState[2];
        std::string port;
    };
    // PH_CONFIG_CHANGED: finishes the line for both users (as Close of the
    // last user does) and tells who they were; refused while the other
    // device holds a lock state.
    uint32_t Finish(void* handle, Users* users);
    void RestoreLockState(void* handle, uint32_t state);
    uint32_t Write(void* handle, CData data, uint32_t* written);
    // code with the wide-string bit cleared.
    uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out);

    void SendEvent(uint32_t target, uint32_t code, CData data);
    void SendEvent(uint32_t target, uint32_t code, uint32_t value);

private:
    enum { PRINTER = 0, DISPLAY = 1 };

    // Open and close (serialised by the component).
    uint32_t OpenPort(uint32_t type, const LineSettings* settings);
    void ResetLineState();
    void ReleaseSlot(int device);
    void CancelWriteOf(void* handle);
    void StopThreads();
    void CloseDevice();
    bool InitParam(SERIAL_PARAM* setting);
    bool FillParamStructures();

    // Flow modes (under the state lock).
    bool SetPortFlow(uint32_t mode);
    bool SetPortForceFlow(int device, bool force);
    bool ApplySetting(const termios& tio);

    // Writes (under the write lock).
    uint32_t WriteLocked(void* handle, const CData& data, uint32_t* written);
    bool DoAck(const CData& data, uint32_t* written, uint32_t* result);
    uint32_t DoDeviceChange(void* handle, int device);
    // One write loop: what is left and why it ended.
    struct WriteRun {
        explicit WriteRun(const CData& data)
            : start(FUNCTIONS::GetTickCount()), lastProgress(start), next(data.GetBuffer()),
              remaining(data.GetLength())
        {
        }
        void Advance(size_t n)
        {
            next += n;
            remaining -= n;
            lastProgress = FUNCTIONS::GetTickCount();
            pause = 0;
        }
        uint32_t start;
        uint32_t lastProgress;
        const unsigned char* next;
        size_t remaining;
        bool cancelled = false;
        bool disabled = false;
        bool held = false;   // the line took no more after the last byte
        int error = 0;       // the error that ended the write: the line failed
        uint32_t pause = 0;  // ms waited after the last error that may pass
    };
    bool KeepWriting(WriteRun& run);
    // A call on the line failed with error: false when that ends the write.
    bool WriteFailed(WriteRun& run, int error);
    uint32_t write_no_dsr_check(void* handle, int device, const CData& data, uint32_t* written);
    uint32_t write_dsr_check(void* handle, int device, const CData& data, uint32_t* written);
    bool OutputHeld(int device) const;
    // The line stops output on the device's XOFF itself (not the kernel).
    bool XonXoffInForce() const { return m_xonxoff && m_flowMode != FLOW_NONE; }
    void CatchUpInput();
    // How much of a write may go to the kernel now: 0 while its output
    // queue is full.
    size_t OutputRoom(size_t wanted);
    void AwaitRoom(WriteRun& run);
    uint32_t FinishWrite(void* handle, const CData& data, const WriteRun& run, uint32_t* written);

    // Ioctls.
    int DeviceOf(void* handle) const;
    uint32_t IoctlLocked(void* handle, int device, uint32_t code, const CData& in, CData* out);
    uint32_t HandleConnectionControl(int device, uint32_t request);
    uint32_t HandleExclusive(int device, uint32_t value);
    uint32_t HandleFlowControl(int device, uint32_t value);
    uint32_t ConnectState(int device, CData* out);
    uint32_t ResetDevice(int device);
    uint32_t HandleDisconnect(int device, uint32_t release);
    uint32_t Disconnect(void* handle, const CData& in);
    uint32_t DevIoControl(void* handle, const CData& in, CData* out);
    void QueueConnectState(void* handle);

    // Thread bodies.
    void ThreadPower();
    void ThreadInput();
    uint32_t GetPortPower(bool* changed, bool* off);
    uint32_t GetHardwarePortPower(bool* changed);
    uint32_t GetSoftwarePortPower(bool* changed, bool* off);
    void SetPortPower(uint32_t printerValue, uint32_t displayValue);
    void ParseInputData(const unsigned char* bytes, size_t n);
    void Wake();

    CLock m_writeLock;  // whole writes (before the state lock)
    CLock m_stateLock;  // slots, lock states, flow modes

    std::atomic<void*> m_handle[2];
    uint32_t m_type[2];            // POS_DEVICE_TYPE of each open handle
    std::string m_port;            // set while the line is open
    bool m_open;                   // device file open and threads running
    bool m_finished;               // last user gone: never opened again
    uint32_t m_lockState[2];
    std::atomic<uint32_t> m_power[2];
    std::atomic<uint32_t> m_flowControl[2];
    std::atomic<uint32_t> m_flowMode;
    std::atomic<uint32_t> m_statusResetPending;
    std::atomic<bool> m_threeStatePower;

    CSerialLine m_line;
    TransportFramework::CDeviceThreads m_threads;
    CEvent& m_stop;  // the threads' stop event

    CEvent m_cancel;
    CEvent m_flowChanged;
    CEvent m_writeDisabled;
    CEvent m_wakePower;
    CEvent m_wakeInput;

    LineSettings m_settings;
    SERIAL_PARAM m_param[4];
    uint8_t m_dtr;
    bool m_xonxoff;
    uint32_t m_timeout;
    uint32_t m_statusInterval;
    uint32_t m_requestedInterval;
    std::atomic<uint32_t> m_selected;  // 1 printer, 0 display
    std::atomic<uint32_t> m_lastModem;
    std::atomic<uint8_t> m_lastFlowChar;
    std::atomic<uint32_t> m_lineKind;  // 0 KZ printer line, 1 JX printer line, 2 display alone
    timeval m_selectTime;
    // Most bytes left in the kernel's output queue while the line follows
    // XON/XOFF: what still goes out after the device's XOFF.
    size_t m_queueLimit;
    // Passes of the input thread begun and finished (numbered), and the
    // end of each.
    std::atomic<uint32_t> m_inputStarted;
    std::atomic<uint32_t> m_inputDone;
    CEvent m_inputPassed;
    std::atomic<void*> m_writer;  // handle whose write runs
    std::atomic<bool> m_writing;
};

} // namespace KZSerial
