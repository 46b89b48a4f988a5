// A simulated network printer at one loopback address.
//
// It plays the device's side of the three network protocols:
// - raw print data on TCP 9100: one client at a time (further clients wait
//   in the listen queue until the current one leaves); everything received
//   is recorded byte for byte, per connection ("job"); the printer reads only
//   while its receive buffer has room and prints (drains) the buffer at a set
//   rate while it is online; the peer address of the connection is reported
//   as the holder of the data channel; an optional sim::DeviceModel receives
//   the bytes and answers through the connection;
// - the vendor status protocol on UDP 3289: queries and commands as below;
// - SNMPv1 on UDP 161: the system group and the vendor's status objects,
//   with noSuchName for anything else.
// Everything received on UDP is logged with its bytes, SNMP requests also
// decoded, for tests to check exact bytes.
//
// Switches change the device at any time: power (off: nothing answers, no
// connect is accepted, the ping stub reports no answer), offline and the
// error conditions (reflected in the status words), silent protocols,
// refused identifiers, forced SNMP errors, pinned values and replies, reply
// delays, a slow or dropping data port, a stalled reader, closing the data
// connection in the middle of a job, another host holding the channel.
//
// Fixed ports (161, 3289, 9100) are bound only inside a private network
// namespace (NetNamespace.h); port 0 binds an ephemeral port, for tests that
// run without one. Addresses must lie in 127.0.0.0/8.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Ber.h"
#include "DeviceModel.h"

namespace sim::net {

class CPingStub;

// Object identifiers the printer answers.
namespace oid {
inline const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
inline const std::string kSysObjectId = "1.3.6.1.2.1.1.2.0";
inline const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
inline const std::string kSysContact = "1.3.6.1.2.1.1.4.0";
inline const std::string kSysName = "1.3.6.1.2.1.1.5.0";
inline const std::string kSysLocation = "1.3.6.1.2.1.1.6.0";
inline const std::string kInterface = "1.3.6.1.4.1.9321.3.1.3.1.7.2.0";    // 1 byte: interface code
inline const std::string kSignal = "1.3.6.1.4.1.9321.3.1.3.1.7.7.0";       // 1 byte: bit 4 = offline
inline const std::string kAsb = "1.3.6.1.4.1.9321.3.1.3.1.7.8.0";          // 4 bytes: automatic status
inline const std::string kAsbInk = "1.3.6.1.4.1.9321.3.1.3.1.7.9.0";       // 4 bytes
inline const std::string kAsbExtended = "1.3.6.1.4.1.9321.3.1.3.1.7.10.0"; // 4 bytes
inline const std::string kBufferUse = "1.3.6.1.4.1.9321.3.1.3.1.7.12.0";   // 1 or 2 bytes, big-endian
inline const std::string kFlowControl = "1.3.6.1.4.1.9321.3.1.3.1.7.13.0"; // 1 byte: 1 = flow control off
inline const std::string kHolder = "1.3.6.1.4.1.9321.3.1.3.1.7.15.0";      // IpAddress of the channel holder
inline const std::string kBattery = "1.3.6.1.4.1.9321.3.1.3.1.7.21.0";     // 5 bytes
// The vendor's status objects in the order a status request lists them.
std::vector<std::string> StatusList();
} // namespace oid

// The vendor status protocol: a 14-byte header ("NORVAC" command or "NORVAQ"
// query, 0x03, 00 00, the function, 00 00, the parameter length big-endian),
// then the parameters. Replies carry the same header with their own length.
namespace zolp {
enum Function : uint8_t {
    kPrinterInfo = 0x00,  // query: 147-byte reply, byte 15 = interface code
    kReset = 0x12,        // command 00: 15-byte reply, byte 14 = 0 accepted
    kBuffer = 0x14,       // query: 22-byte reply, bytes in use and total size
    kFlowControl = 0x15,  // query: 15 bytes, byte 14 = mode; command 00/01 sets it
    kClearTimer = 0x16,   // command: 14-byte reply; clears the idle timer
    kHolder = 0x17,       // query: 18-byte reply, bytes 14-17 the holder
};
ber::Bytes Packet(bool command, uint8_t function, const ber::Bytes& parameters = "");
} // namespace zolp

struct Ports {
    uint16_t data = 9100;
    uint16_t snmp = 161;
    uint16_t zolp = 3289;
};

// One UDP datagram the printer received.
struct Datagram {
    uint16_t port = 0;    // the printer's port it arrived on
    std::string from;     // "a.b.c.d:port"
    ber::Bytes bytes;
    bool answered = false;
};

// One SNMP message the printer received and could decode.
struct SnmpRequest {
    std::string from;
    int64_t version = 0;
    std::string community;
    uint8_t pdu = 0;
    int64_t requestId = 0;
    std::vector<std::string> oids;  // dotted
    ber::Bytes bytes;
    bool answered = false;
};

// One data connection.
struct Job {
    enum class End { Open, ByHost, ByPrinter };
    std::string peer;  // "a.b.c.d"
    ber::Bytes data;
    End end = End::Open;
};

// How the data port treats a connect.
enum class DataPort {
    Accept,     // listens and accepts (after the accept delay)
    Refuse,     // no listener: a connect is refused
    Blackhole,  // the listen queue is full: a connect gets no answer (it
                // waits for the kernel's SYN retries; see SetSynRetries)
};

// Status conditions; each sets its bits in the automatic status, and every
// one of them takes the printer offline (signal byte bit 4, status bit 3).
enum class Condition {
    Offline,      // automatic status byte 0 bit 3
    CoverOpen,    // byte 0 bit 5
    PaperNearEnd, // byte 2 bits 0-1 (a warning: the printer stays online)
    PaperOut,     // byte 2 bits 2-3
    Error,        // byte 1 bit 5
};

class CSimPrinter {
public:
    explicit CSimPrinter(std::string address, Ports ports = {});
    ~CSimPrinter();
    CSimPrinter(const CSimPrinter&) = delete;
    CSimPrinter& operator=(const CSimPrinter&) = delete;

    // Binds the ports and starts the printer's thread; false with the reason.
    bool Start(std::string* why = nullptr);
    void Stop();

    const std::string& Address() const { return m_address; }
    Ports BoundPorts() const;  // the ports bound (ephemeral ones resolved)

    // --- the device
    void SetPower(bool on);
    bool Powered() const;
    void Set(Condition condition, bool on);
    void SetSysDescr(const std::string& text);   // "802.11" in it: a wireless board
    void SetInterfaceCode(uint8_t code);         // 1 by default
    void SetInkStatus(const ber::Bytes& four);
    void SetExtendedStatus(const ber::Bytes& four);
    void SetBattery(const ber::Bytes& five);
    void SetFlowControlOff(bool off);            // the mode 7.13.0 / function 0x15 report
    void SetForceSendSupported(bool supported);  // refuse command 0x15 01 when false
    // The automatic status the printer reports now.
    ber::Bytes Asb() const;

    // --- SNMP
    void SetSnmpSilent(bool silent);
    void SetCommunity(const std::string& community);  // "public" by default
    void Refuse(const std::string& oid, bool refuse = true);  // noSuchName
    // The next `count` replies (every reply with -1) carry this error status
    // and index, with the request's bindings echoed.
    void ForceSnmpError(int64_t status, int64_t index, int count = -1);
    // A fixed value (type and content) instead of the model's.
    void Pin(const std::string& oid, uint8_t type, const ber::Bytes& content);
    void Unpin(const std::string& oid);
    void SetSnmpDelay(uint32_t ms);
    // A hostile agent: every SNMP request the printer would take (version,
    // community, power as for a normal answer) is answered with what the
    // function makes of the request's datagram instead (garbage, a message
    // nested too deeply, a wrong request-id ...); an empty result sends
    // nothing. nullptr restores the normal agent. Runs on the printer's
    // thread with the printer's lock held: it must not call the printer.
    using SnmpReplyMaker = std::function<ber::Bytes(const ber::Bytes& request)>;
    void PinSnmpReply(SnmpReplyMaker maker);

    // --- vendor status protocol
    void SetZolpSilent(bool silent);
    // A fixed reply datagram for a function (empty: no reply).
    void PinZolpReply(uint8_t function, const ber::Bytes& reply);
    void UnpinZolpReply(uint8_t function);
    void SetZolpDelay(uint32_t ms);
    // Byte 14 of the reset reply (0 accepts: the printer then goes down for
    // the down time and comes back).
    void SetResetAnswer(uint8_t answer);
    void SetResetDownTime(uint32_t ms);  // 1000 by default
    // Closes the data connection when neither data nor a clear-timer
    // command arrived for ms (0, the default: never).
    void SetIdleTimeout(uint32_t ms);

    // --- data channel
    void SetDataPort(DataPort mode);
    void SetAcceptDelay(uint32_t ms);          // slow accept
    void SetBufferSize(uint32_t bytes);        // 16384 by default
    void SetPrintRate(uint32_t bytesPerSecond);  // 0 (default): prints at once
    void PausePrinting(bool paused);           // the buffer fills, then reading stops
    void StallReader(bool stalled);            // nothing is read from the connection
    // Reads whatever arrives, even beyond the buffer; the excess is counted
    // (MaxOverrun) instead of holding the data back.
    void ReadBeyondBuffer(bool on);
    // Closes the data connection now, or once the current job holds `bytes`
    // bytes (later reads stop there); reset sends RST instead of FIN.
    void CloseData(bool reset = false);
    void CloseDataAfter(size_t bytes, bool reset = false);
    // Reports this address as the holder whatever the connections are.
    void SetHolder(const std::string& address);
    void ClearHolder();
    // Bytes to the host on the current data connection (dropped without one).
    void SendToHost(const ber::Bytes& bytes);
    // The device model behind the data port (nullptr detaches). The model's
    // lines are the printer's from then on: its power is the printer's
    // power, offline or busy is the Offline condition, paper out PaperOut
    // (taken over at once, and at every change the model reports).
    void SetDeviceModel(sim::DeviceModel* model);
    // The ping stub follows the printer: no answer while it is off.
    void AttachPing(CPingStub* stub);

    // --- what happened
    std::vector<Datagram> Datagrams(uint16_t port = 0) const;  // 0: all ports
    std::vector<SnmpRequest> SnmpRequests() const;
    ber::Bytes Received() const;      // all data, every job
    std::vector<Job> Jobs() const;
    std::string Holder() const;       // "0.0.0.0" when free
    bool Connected() const;
    uint32_t BufferUsed() const;
    uint32_t MaxBufferUsed() const;
    uint32_t MaxOverrun() const;
    void ClearLog();                  // datagrams and SNMP requests

    bool WaitReceived(size_t bytes, int ms) const;
    bool WaitDatagrams(uint16_t port, size_t count, int ms) const;
    bool WaitConnected(bool connected, int ms) const;
    bool WaitJobs(size_t count, int ms) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Value {
        uint8_t type;
        ber::Bytes content;
    };
    struct Pending {
        int fd;
        std::string to;  // sockaddr bytes
        ber::Bytes bytes;
        Clock::time_point due;
    };
    class Link : public sim::DeviceLink {
    public:
        explicit Link(CSimPrinter& printer) : m_printer(printer) {}
        void SendToHost(const uint8_t* data, size_t len) override;
        void LinesChanged() override;
        // The model attached (set before its Attach, cleared after it was
        // detached): the one that reports its lines.
        std::atomic<sim::DeviceModel*> model{nullptr};

    private:
        CSimPrinter& m_printer;
    };

    void Run();
    bool OpenUdp(uint16_t port, int* fd, uint16_t* bound, std::string* why);
    void Wake();
    // The power switch, under m_mutex (the printer's thread follows it).
    void PowerLocked(bool on);
    // Takes the model's lines over (power, Offline, PaperOut).
    void ShowLines(const sim::DeviceLines& lines);
    // Waits (bounded) until the printer's thread applied a change.
    void Sync(std::unique_lock<std::mutex>& lock);
    // The rest runs under m_mutex.
    bool On(Clock::time_point now) const;
    // Brings sockets and the ping stub in line with power and the switches.
    void Reconcile(Clock::time_point now);
    void OpenListener();
    void CloseListener();
    void CloseClient(bool reset, Job::End end);
    void DrainClosing(const std::vector<pollfd>& fds, Clock::time_point now);
    bool WantRead() const;
    void ClientIo(short revents, std::vector<char>& buf, std::unique_lock<std::mutex>& lock);
    void Accept(Clock::time_point now);
    void Print(Clock::time_point now);
    void ServeUdp(int fd, uint16_t port, Clock::time_point now);
    void SendPending(Clock::time_point now);
    std::optional<ber::Bytes> AnswerSnmp(const ber::Bytes& in, const std::string& from, Clock::time_point now);
    std::optional<ber::Bytes> AnswerZolp(const ber::Bytes& in, Clock::time_point now);
    std::map<std::vector<uint32_t>, Value> Mib(Clock::time_point now) const;
    ber::Bytes AsbLocked() const;
    bool OfflineLocked() const;
    std::string HolderLocked() const;
    ber::Bytes BufferUseBytes() const;
    template <class T>
    T Get(const T& member) const;  // a copy, under the lock
    template <class F>
    bool WaitFor(F cond, int ms) const;

    const std::string m_address;
    const Ports m_ports;
    Ports m_bound;
    Link m_link{*this};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::thread m_thread;
    bool m_running = false;
    int m_wake[2] = {-1, -1};
    std::vector<std::pair<int, Clock::time_point>> m_closing;  // closed by the printer, draining
    int m_snmpFd = -1, m_zolpFd = -1, m_listenFd = -1, m_fillerFd = -1, m_clientFd = -1;
    Clock::time_point m_started = Clock::now();
    uint64_t m_passes = 0;

    // device
    bool m_power = true;
    std::set<Condition> m_conditions;
    std::string m_sysDescr = "Simulated network printer interface";
    uint8_t m_interfaceCode = 1;
    ber::Bytes m_ink{"\x35\x40\x40\x00", 4};
    ber::Bytes m_extended{"\x39\x40\x40\x00", 4};
    ber::Bytes m_battery{"\x37\x45\x31\x32\x00", 5};
    uint8_t m_flowOff = 0;
    bool m_forceSupported = true;
    CPingStub* m_ping = nullptr;
    bool m_reportedOn = true;

    // SNMP
    bool m_snmpSilent = false;
    std::string m_community = "public";
    std::set<std::vector<uint32_t>> m_refused;
    int64_t m_errorStatus = 0, m_errorIndex = 0;
    int m_errorCount = 0;
    std::map<std::vector<uint32_t>, Value> m_pinned;
    uint32_t m_snmpDelay = 0;

    // vendor protocol
    bool m_zolpSilent = false;
    std::map<uint8_t, ber::Bytes> m_zolpPinned;
    SnmpReplyMaker m_snmpReplyMaker;
    uint32_t m_zolpDelay = 0;
    uint8_t m_resetAnswer = 0;
    uint32_t m_resetDownMs = 1000;
    std::optional<Clock::time_point> m_resetUntil;
    uint32_t m_idleTimeout = 0;
    Clock::time_point m_lastActivity = Clock::now();

    // data
    DataPort m_dataMode = DataPort::Accept;
    DataPort m_listenMode = DataPort::Accept;
    std::string m_listenError;
    bool m_closeRequest = false;
    uint32_t m_acceptDelay = 0;
    std::optional<Clock::time_point> m_pendingSince;
    uint32_t m_bufferSize = 16384;
    uint32_t m_printRate = 0;
    Clock::time_point m_lastPrint = Clock::now();
    double m_printCredit = 0;
    bool m_paused = false, m_stalled = false, m_readBeyond = false;
    std::optional<size_t> m_closeAfter;
    bool m_closeReset = false;
    std::optional<std::string> m_holderOverride;
    std::string m_peer;
    uint64_t m_buffer = 0;
    uint32_t m_maxUsed = 0, m_maxOverrun = 0;
    ber::Bytes m_received;
    std::vector<Job> m_jobs;

    std::vector<Datagram> m_datagrams;
    std::vector<SnmpRequest> m_snmp;
    std::vector<Pending> m_pending;

    // What the host is sent on the data connection (its own lock: a device
    // model queues replies from any thread, the printer's included).
    std::mutex m_outMutex;
    ber::Bytes m_toHost;

    // The model is called without m_mutex, under its own lock.
    std::mutex m_modelMutex;
    sim::DeviceModel* m_model = nullptr;
};

} // namespace sim::net
