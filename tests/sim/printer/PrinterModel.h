// A simulated printer: the device's side of the command language, driven by
// the command table (CommandTable.h), the model and behaviour profiles
// (Profiles.h) and the reply forms (Replies.h). It attaches to any link
// (DeviceModel.h): a pty, the simulated network printer, the USB test bed.
//
// What it does with the host's bytes, in order:
// - Every command is consumed whole with its parameters; the bytes between
//   commands are print data (0x00 outside a command is padding, 0x17 ends a
//   page, 0x18 cancels, 0x06 and 0x15 are acknowledgements, 0x81 is one
//   while the printer waits for a block acknowledgement).
// - Real-time commands (DLE EOT, DLE DC4, DLE ENQ) act on arrival. Everything
//   else is processed in order while the printer is ready; while it is not
//   (offline, cover open, paper out, an error, an operator still busy with a
//   slip) it is held and processed once the printer is ready again. So the
//   answer to a completion marker (GS r 1, GS ( H "00" id) leaves only after
//   everything sent before it was processed.
// - Answers leave in order on a thread of the model, each reply optionally
//   late (slow profile) and cut into pieces at chosen byte offsets with a
//   gap between the pieces, so that the host's reassembly is exercised.
//
// Thread-safe: the link may call FromHost on its thread while tests change
// conditions and read records on others. Every wait is bounded.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandTable.h"
#include "DeviceModel.h"
#include "Profiles.h"
#include "Replies.h"

namespace sim::printer {

class PrinterModel : public DeviceModel {
public:
    explicit PrinterModel(const ModelProfile& model = Model("W"), const Behaviour& behaviour = BehaviourOf("normal"));
    ~PrinterModel() override;
    PrinterModel(const PrinterModel&) = delete;
    PrinterModel& operator=(const PrinterModel&) = delete;

    void Attach(DeviceLink* link) override;
    void FromHost(const uint8_t* data, size_t len) override;
    void FromHost(const std::string& bytes);
    // Power; offline while offline, the cover open, an error or the ink
    // out; paper out; busy while feeding or an operator is at work. The
    // link hears of every change (DeviceLink::LinesChanged).
    DeviceLines Lines() const override;

    // Conditions (Profiles.h): a change sends the automatic status when the
    // host enabled it, and a printer that becomes ready processes what it
    // held.
    void SetConditions(uint32_t conditions, bool on);
    uint32_t Conditions() const;
    bool Ready() const;

    void SetSilent(bool silent);
    void SetReplyDelay(int ms);

    // Boot mode (for a firmware update): the printer restarts into its
    // loader (or back), which drops its volatile state (status reports
    // off). In boot mode every GS I is answered with the boot-mode reply
    // (31 20 'BOOT' 00), real-time commands act as ever, and everything else
    // is taken without effect: nothing is printed, nothing else answered.
    void SetBootMode(bool on);
    bool BootMode() const;

    // Pages held unconfirmed: while on, the answers to the completion
    // markers (GS r 1, the process ID of GS ( H) are kept back, the pages
    // and everything else still processed; turned off, the kept answers leave
    // in order. At most 4096 are kept (more are lost, see Lost); switching
    // off or a boot-mode change drops them.
    void HoldPages(bool hold);
    size_t HeldConfirmations() const;
    bool WaitHeldConfirmations(size_t count, int ms) const;
    // How long an operator needs after a command that asks for one (ESC c
    // "0", GS ( G "0"): 0 at once, < 0 until OperatorDone.
    void SetOperatorTime(int ms);
    void OperatorDone();

    // Power: while off the printer takes nothing and answers nothing; on
    // power-on its volatile state (enabled status reports, settings mode,
    // selection, held data) starts afresh. The listener hears every change
    // (a pty link reports it with XON/XOFF, for example); it is called
    // without any lock of the model held.
    void PowerOff() { Power(false); }
    void PowerOn() { Power(true); }
    void PowerOnAfter(int ms);
    bool Powered() const;
    void SetPowerListener(std::function<void(bool on)> listener);
    // Power-off notice and its cancellation (3B 30 00, 3B 31 00), sent while
    // the automatic status is enabled.
    void AnnouncePowerOff();
    void CancelPowerOff();

    // Every reply is cut at these offsets (or into single bytes), the pieces
    // delivered gapMs apart.
    struct Split {
        std::vector<size_t> offsets;
        bool everyByte = false;
        int gapMs = 5;
    };
    void SetSplit(const Split& split);
    // How long to wait for the host's acknowledgement of an acknowledged
    // reply before the next reply leaves (0: do not wait). A missing one is
    // counted (MissedAcks).
    void SetAckWait(int ms);
    // Answers commands that begin with prefix with reply, in place of what
    // the printer would do with them (the command is still recorded).
    void AddReply(const std::string& prefix, const Reply& reply);
    // Sends a reply of the printer's own (while powered).
    void Send(const Reply& reply);
    void Send(const Frame& frame) { Send(Reply{frame}); }

    // What the printer did, in order.
    struct Entry {
        enum Kind { Print, Command, Padding, Ack, PageEnd, Ignored } kind;
        std::string bytes;     // for a command its first bytes (CommandReader::kStoredMax)
        uint64_t length = 0;   // for a command its whole length
        std::string name;
        Action action = Action::None;
    };
    std::vector<Entry> Log() const;
    std::string Received() const;   // every byte taken from the host
    std::string Printed() const;    // the print data
    // The print data in pages (ended by 0x17 or a completion marker) and in
    // jobs (ended by a cut); a last one still open is included when it holds
    // data, empty ones are left out.
    std::vector<std::string> Pages() const;
    std::vector<std::string> Jobs() const;
    std::vector<std::string> Commands() const;  // the commands, as received
    std::string Acks() const;       // acknowledgement bytes received
    std::string Sent() const;       // every byte delivered to a link
    std::string MemorySwitch(int n) const;  // 1..8
    uint64_t Lost() const;          // bytes taken while off, or beyond the record's room
    unsigned MissedAcks() const;
    void ClearRecords();

    // Bounded waits, true once the condition holds.
    bool WaitSent(size_t bytes, int ms) const;
    bool WaitPrinted(size_t bytes, int ms) const;
    bool WaitCommands(size_t count, int ms) const;
    // Until no reply is queued or on its way (held commands do not count).
    bool WaitIdle(int ms) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        CommandReader::Item item;
    };
    struct Outgoing {
        Frame frame;
        Clock::time_point due;
    };

    void Run();
    void SendOne(std::unique_lock<std::mutex>& lock);
    void Deliver(const std::string& piece);
    // The rest run under m_mutex.
    void Take(const CommandReader::Item& item);
    void TakeAcks(const std::string& data, std::string* rest);
    void Execute(const CommandReader::Item& item);
    void ExecuteData(const std::string& data);
    void ExecuteCommand(const CommandReader::Item& item);
    void RealTimeStatus(const std::string& cmd);
    void RealTimeRequest(const std::string& cmd);
    void Identify(uint8_t query);
    void StatusRequest(uint8_t kind);
    void RealTimeInfo(uint8_t index);
    void GsParen(const std::string& cmd);
    void Settings(const std::string& cmd);
    void SettingRead(uint8_t function, uint8_t parameter);
    void StartOperator();
    // The answer to a completion marker: kept back while pages are held.
    void Confirm(const Frame& frame);
    void Drain();
    void StatusChanged(uint32_t before);
    Frame Asb() const;
    Frame InkAsb() const;
    static Frame ExtendedAsb();
    void Answer(const Frame& frame);
    void Answer(const Reply& reply);
    void Queue(const Frame& frame);
    void Record(Entry::Kind kind, const std::string& bytes, uint64_t length, const std::string& name,
                Action action = Action::None);
    void ResetVolatile();
    bool ReadyLocked() const;
    DeviceLines LinesLocked() const;
    // Tells the link when the lines moved since it was last told; called
    // with no lock of the model held.
    void LinesMaybeChanged();
    // Runs f under the lock and gives its result.
    template <class F>
    auto Locked(F f) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }
    template <class Pred>
    bool WaitFor(int ms, Pred done) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    void Power(bool on);
    bool SwitchPower(bool on);  // under the lock; true when it changed

    const ModelProfile m_model;
    const int m_powerOffForMs;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::mutex m_linkMutex;  // taken before m_mutex where both are held
    DeviceLink* m_link = nullptr;
    std::thread m_worker;
    bool m_stop = false;

    // Behaviour.
    uint32_t m_conditions;
    bool m_silent;
    bool m_bootMode;
    bool m_holdPages = false;
    int m_replyDelayMs;
    int m_operatorMs;
    Split m_split;
    int m_ackWaitMs = 0;
    std::vector<std::pair<std::string, Reply>> m_custom;
    std::function<void(bool)> m_powerListener;
    DeviceLines m_lines;  // as the link was last told

    // Power and what survives it.
    bool m_powered;
    bool m_attachedOnce = false;
    std::optional<Clock::time_point> m_powerOnDue;
    std::array<std::string, 8> m_switches;

    // Volatile state.
    CommandReader m_reader;
    bool m_selected = true;
    bool m_asb = false, m_inkAsb = false, m_extendedAsb = false;
    bool m_settingsMode = false;
    std::array<std::string, 8> m_pendingSwitches;
    std::deque<Held> m_held;
    uint64_t m_heldBytes = 0;
    bool m_operatorBusy = false;
    std::optional<Clock::time_point> m_operatorDue;
    std::deque<Frame> m_heldConfirmations;
    unsigned m_blockAcksExpected = 0;
    Clock::time_point m_blockAckUntil;

    // Outgoing replies.
    std::deque<Outgoing> m_out;
    bool m_sending = false;
    unsigned m_acksSeen = 0, m_blockAcksSeen = 0, m_missedAcks = 0;

    // Records.
    std::string m_received;
    std::vector<Entry> m_log;
    uint64_t m_recorded = 0;
    std::string m_acks;
    std::string m_sent;
    uint64_t m_lost = 0;
};

} // namespace sim::printer
