/*
 * Simulates a printer behind a DeviceLink: the host's bytes are split into items, executed or held
 * while the printer is not ready, and turned into records and queued replies. FromHost does this
 * on the caller's thread under m_mutex, while the worker in Run sends the replies that are due and
 * fires the power-on and operator timers. Real-time commands and acknowledgements pass by the held
 * items. m_linkMutex guards the link and is taken only while m_mutex is free, since a link may ask
 * for the line states when it is called. A restart clears the volatile state, but the records stay
 * until ClearRecords.
 */
#include "PrinterModel.h"

#include <algorithm>

namespace sim::printer {

namespace {

// Applied separately to the received bytes, the sent bytes and the log, so these three together
// may reach three times this size.
constexpr uint64_t kRecordMax = 64ull * 1024 * 1024;  // room for the records of one model
constexpr uint64_t kHeldMax = 16ull * 1024 * 1024;    // the receive buffer of a printer that is not ready
constexpr int kBlockAckWindowMs = 2000;               // how long 0x81 counts as a block acknowledgement
constexpr size_t kHeldConfirmationsMax = 4096;        // completion answers kept back while pages are held

using P = ModelProfile;

// GS I n: the identification queries and where their answers come from.
enum class Form { Byte, Text, Data };
// One of the two member pointers is set: id for Form::Byte, text for the other forms. Identify
// goes by the form and does not test the pointer, so a row that sets the wrong one would be read
// through a null member pointer.
struct InfoQuery {
    uint8_t query;
    Form form;
    int P::*id;
    std::string P::*text;
};
const InfoQuery kInfoQueries[] = {
    {0x01, Form::Byte, &P::modelId, nullptr},
    {0x02, Form::Byte, &P::typeId, nullptr},
    {0x03, Form::Byte, &P::firmwareVersionId, nullptr},
    {0x04, Form::Byte, &P::customId, nullptr},
    {0x20, Form::Data, nullptr, &P::firmwareSeriesCode},
    {0x21, Form::Data, nullptr, &P::typeInformation},
    {0x22, Form::Data, nullptr, &P::inkCartridgeInformation},
    {0x41, Form::Text, nullptr, &P::firmwareVersion},
    {0x42, Form::Text, nullptr, &P::manufacturer},
    {0x43, Form::Text, nullptr, &P::modelName},
    {0x44, Form::Text, nullptr, &P::serialNumber},
    {0x45, Form::Text, nullptr, &P::fontInformation},
    {0x6F, Form::Text, nullptr, &P::specific111},
    {0x70, Form::Text, nullptr, &P::specific112},
    {0x71, Form::Text, nullptr, &P::specific113},
};

// DLE DC4 18 0 i: real-time information i, answered 37 4C type value 00
// (numbers) or 37 4D type text 00 (texts).
struct RealTimeInfoRow {
    uint8_t type;
    int P::*id;
    std::string P::*text;
};
// The position of a row is the i of the request, so new rows can only go at the end. A row with an
// id is answered as a number, the others as text.
const RealTimeInfoRow kRealTimeInfo[] = {
    {0x31, &P::modelId, nullptr},
    {0x32, &P::typeId, nullptr},
    {0x41, nullptr, &P::firmwareVersion},
    {0x43, nullptr, &P::deviceName},
    {0x44, nullptr, &P::serialNumber},
    {0x45, nullptr, &P::fontInformation},
    {0x70, nullptr, &P::specific112},
};

// DLE EOT n [m]: the 13 real-time status requests, in the order of the bits
// of ModelProfile::dleEot, each answered with one status byte.
struct RealTimeStatusRow {
    uint8_t n;
    int m;  // -1: none
    // When false, no condition enters the answer: it is the bare ReportBase of Report::Printer.
    bool reported;
    Report report;
};
// The position of a row is its bit number in dleEot: DLE EOT 4 is row 3 and needs bit 0x08, DLE
// EOT 8 3 is row 12 and needs bit 0x1000.
const RealTimeStatusRow kRealTimeStatus[] = {
    {1, -1, true, Report::Printer},      {2, -1, true, Report::OfflineCause},
    {3, -1, true, Report::ErrorCause},   {4, -1, true, Report::PaperSensor},
    {5, -1, false, Report::Printer},     {6, -1, false, Report::Printer},
    {0, 1, false, Report::Printer},      {0, 2, false, Report::Printer},
    {7, 1, false, Report::Printer},      {7, 2, false, Report::Printer},
    {8, 1, false, Report::Printer},      {8, 2, false, Report::Printer},
    {8, 3, false, Report::Printer},
};

// GS ( E setting reads by function (and parameter): the header byte after
// 0x37 and the form of the answer.
enum class SettingKind { Switch, Number, Text, Layout, Blocks };
struct SettingForm {
    uint8_t function;
    int parameter;  // -1: any
    SettingKind kind;
    uint8_t id;
};
// SettingRead takes the first row that fits, so the 0x0E row for parameter 0x41 must stand before
// the 0x0E row for any parameter.
const SettingForm kSettingForms[] = {
    {0x04, -1, SettingKind::Switch, 0x21},  // 37 21 <8 characters> 00
    {0x06, -1, SettingKind::Number, 0x27},  // 37 27 <parameter> 1F <value> 00
    {0x0C, -1, SettingKind::Number, 0x33},
    {0x10, -1, SettingKind::Number, 0x52},
    {0x0E, 0x41, SettingKind::Blocks, 0x7A},  // 37 7A flag <parameter> 1F <text piece> 00 ...
    {0x0E, -1, SettingKind::Text, 0x4A},    // 37 4A <parameter> 1F <text> 00
    {0x32, -1, SettingKind::Layout, 0x39},  // 37 39 <parameter> 1F <n1> 1F ... <n8> 00
};

// The GS ( E functions that do not read.
constexpr uint8_t kEnterSettings = 0x01, kLeaveSettings = 0x02, kWriteSwitch = 0x03;

// The bytes of the host's data that are no print data.
constexpr uint8_t kNul = 0x00, kEtb = 0x17, kCan = 0x18;

std::string Decimal(unsigned v)
{
    return std::to_string(v);
}

// Reading past the end gives 0, so the handlers can look at a parameter without checking the
// command's size first.
uint8_t At(const std::string& s, size_t i)
{
    return i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

} // namespace

// The printer starts with its power on unless powerOffForMs is 0 or more; then the time until
// power-on runs from the first Attach, not from here.
PrinterModel::PrinterModel(const ModelProfile& model, const Behaviour& behaviour)
    : m_model(model),
      m_powerOffForMs(behaviour.powerOffForMs),
      m_conditions(behaviour.conditions),
      m_silent(behaviour.silent),
      m_bootMode(behaviour.bootMode),
      m_replyDelayMs(behaviour.replyDelayMs),
      m_operatorMs(behaviour.operatorMs),
      m_powered(behaviour.powerOffForMs < 0),
      m_switches(model.memorySwitches)
{
    // Set before the worker starts, so the initial state is not reported to the link as a change.
    m_lines = LinesLocked();
    m_worker = std::thread(&PrinterModel::Run, this);
}

PrinterModel::~PrinterModel()
{
    {
        // Setting the flag under the lock keeps the worker from missing it between its test of
        // m_stop and its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_worker.join();
}

// Once this returns, the former link is not called again: Deliver and LinesMaybeChanged hold
// m_linkMutex during their calls, so the exchange waits for a call in progress. The two mutexes
// are taken one after the other, not nested.
void PrinterModel::Attach(DeviceLink* link)
{
    {
        std::lock_guard<std::mutex> linkLock(m_linkMutex);
        m_link = link;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first real link starts the power-on time; detaching and attaching again does not
    // restart it.
    if (link != nullptr && !m_attachedOnce) {
        m_attachedOnce = true;
        if (!m_powered && m_powerOffForMs >= 0)
            m_powerOnDue = Clock::now() + std::chrono::milliseconds(m_powerOffForMs);
    }
    m_changed.notify_all();
}

void PrinterModel::FromHost(const std::string& bytes)
{
    FromHost(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void PrinterModel::FromHost(const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without power the bytes are not even recorded as received, only counted as lost.
        if (!m_powered) {
            m_lost += len;
            return;
        }
        // A chunk that would pass the limit is left out of the record as a whole, but it is still
        // executed below.
        if (m_received.size() + len <= kRecordMax)
            m_received.append(reinterpret_cast<const char*>(data), len);
        // Take and all it calls run with m_mutex held, so they must not lock it again or call the
        // link.
        m_reader.Feed(data, len, [this](const CommandReader::Item& item) { Take(item); });
        m_changed.notify_all();
    }
    LinesMaybeChanged();  // an operator may be at work now
}

// --- Taking the host's bytes -------------------------------------------

void PrinterModel::TakeAcks(const std::string& data, std::string* rest)
{
    // The block acknowledgement byte may also be print data, so it counts only within the window
    // that SendOne opens and only as often as blocks were sent: after one block, the first such
    // byte is taken and a second one goes to rest.
    const bool inWindow = Clock::now() < m_blockAckUntil;
    for (char c : data) {
        const auto b = static_cast<uint8_t>(c);
        if (b == kAck || b == kNak || (b == kBlockAck && inWindow && m_blockAcksExpected > 0)) {
            m_acks += c;
            Record(Entry::Ack, std::string(1, c), 1, b == kNak ? "NAK" : "ACK");
            if (b == kBlockAck) {
                --m_blockAcksExpected;
                ++m_blockAcksSeen;
            } else {
                // A NAK counts here like an ACK, since SendOne waits for an answer of either kind;
                // the log and m_acks keep the difference.
                ++m_acksSeen;
            }
        } else {
            *rest += c;
        }
    }
}

// Handles a finished item in one of three ways: acknowledgements are lifted out of the data at
// once, real-time commands are executed at once, and what remains is executed or put in m_held.
void PrinterModel::Take(const CommandReader::Item& item)
{
    CommandReader::Item kept = item;
    if (!item.command) {
        // Acknowledgements belong to the link between host and printer: they
        // count at once, whatever the printer is busy with.
        kept.bytes.clear();
        TakeAcks(item.bytes, &kept.bytes);
        kept.length = kept.bytes.size();
        if (kept.bytes.empty())
            return;
    } else if (item.row->realTime) {
        Execute(item);
        return;
    }
    // An item may not overtake those already held, so being ready is not enough: the queue must be
    // empty as well.
    if (ReadyLocked() && m_held.empty()) {
        Execute(kept);
        return;
    }
    // The whole length counts, not the stored bytes, because the reader keeps only the first part
    // of a long command. An item that does not fit is dropped whole; a smaller one after it may
    // still find room.
    if (m_heldBytes + kept.length > kHeldMax) {
        m_lost += kept.length;  // the receive buffer is full
        return;
    }
    m_heldBytes += kept.length;
    m_held.push_back({kept});
}

void PrinterModel::Drain()
{
    // Readiness is tested again for each item, because executing one can end it: a held ESC c "0"
    // can put the operator to work, and the items behind it then stay held.
    while (ReadyLocked() && !m_held.empty()) {
        Held h = std::move(m_held.front());
        m_held.pop_front();
        // This must be the same length that Take added, or the count would drift from the real
        // content of the queue.
        m_heldBytes -= h.item.length;
        Execute(h.item);
    }
}

void PrinterModel::Execute(const CommandReader::Item& item)
{
    const bool select = item.command && item.row->action == Action::Select;
    // The loader knows real-time commands and GS I only.
    const bool loader = item.command && (item.row->realTime || item.row->action == Action::Identify);
    // A deselected printer obeys ESC = alone, or it could not be selected again; even real-time
    // commands are ignored then. In boot mode ESC = is ignored as well, which does no harm because
    // entering that mode selects the printer.
    if ((!m_selected && !select) || (m_bootMode && !loader)) {
        Record(Entry::Ignored, item.bytes, item.length, item.command ? item.row->name : "data");
        return;
    }
    if (item.command)
        ExecuteCommand(item);
    else
        ExecuteData(item.bytes);
}

// Cuts a data run into control bytes, stretches of NUL and stretches of print data. For example,
// "AB" 00 00 "C" ETB is recorded as Print "AB", Padding of length 2, Print "C" and PageEnd.
void PrinterModel::ExecuteData(const std::string& data)
{
    size_t i = 0;
    while (i < data.size()) {
        const auto b = static_cast<uint8_t>(data[i]);
        if (b == kEtb) {
            Record(Entry::PageEnd, data.substr(i, 1), 1, "ETB");
            ++i;
        } else if (b == kCan) {
            // Logged as a command although it reaches the printer as data, so Commands and
            // WaitCommands count it.
            Record(Entry::Command, data.substr(i, 1), 1, "CAN");
            ++i;
        } else if (b == kNul) {
            size_t j = i;
            while (j < data.size() && data[j] == '\0')
                ++j;
            Record(Entry::Padding, data.substr(i, j - i), j - i, "NUL");
            i = j;
        } else {
            size_t j = i;
            while (j < data.size() && data[j] != '\0' && data[j] != static_cast<char>(kEtb) &&
                   data[j] != static_cast<char>(kCan))
                ++j;
            Record(Entry::Print, data.substr(i, j - i), j - i, "");
            i = j;
        }
    }
}

void PrinterModel::ExecuteCommand(const CommandReader::Item& item)
{
    const CommandRow& row = *item.row;
    const std::string& cmd = item.bytes;
    Record(Entry::Command, cmd, item.length, row.name, row.action);
    // A reply set with AddReply replaces the built-in handling altogether: the return also skips
    // the state changes and the operator check below. The first matching prefix in the order of
    // adding wins, and an empty prefix matches every command.
    for (const auto& custom : m_custom) {
        if (cmd.compare(0, custom.first.size(), custom.first) == 0) {
            Answer(custom.second);
            return;
        }
    }
    switch (row.action) {
    case Action::None:
    case Action::Initialize:
    case Action::Cut:
    case Action::RealTimeRecover:
    case Action::PaperSelect:
        break;
    case Action::RealTimeStatus:
        RealTimeStatus(cmd);
        break;
    case Action::RealTimeRequest:
        RealTimeRequest(cmd);
        break;
    case Action::Select:
        // Only bit 0 of the parameter counts: 1 selects the printer, 2 deselects it.
        m_selected = (At(cmd, 2) & 0x01) != 0;
        break;
    case Action::Identify:
        Identify(At(cmd, 2));
        break;
    case Action::StatusQuery:
        // GS r 1 answers the paper sensor; the host uses it as its completion
        // marker, so it also ends a page.
        if (At(cmd, 2) == 1 || At(cmd, 2) == '1') {
            // Goes through Confirm rather than Answer so that HoldPages can keep it back. The page
            // end is logged either way, even when the answer is held or the printer is silent.
            Confirm(reply::InfoByte(ReportValue(Report::PaperByte, m_conditions)));
            Record(Entry::PageEnd, "", 0, "marker");
        } else if (At(cmd, 2) == 2 || At(cmd, 2) == '2') {
            Answer(reply::InfoByte(ReportValue(Report::DrawerByte, m_conditions)));
        }
        break;
    case Action::EnableAsb:
        // Turning the automatic status on sends the present state at once; after that
        // StatusChanged sends it when one of its bytes changes.
        m_asb = At(cmd, 2) != 0;
        if (m_asb)
            Answer(Asb());
        break;
    case Action::EnableInkAsb:
        m_inkAsb = At(cmd, 2) != 0;
        if (m_inkAsb)
            Answer(InkAsb());
        break;
    case Action::GsParen:
        GsParen(cmd);
        break;
    case Action::FsParen:
        // FS ( e: the extended automatic status.
        if (At(cmd, 2) == 'e' && ParenFunction(cmd) == 0x33) {
            // The command is FS ( e, two length bytes, the function at index 5 and its parameter
            // at index 6.
            m_extendedAsb = At(cmd, 6) != 0;
            if (m_extendedAsb)
                Answer(ExtendedAsb());
        }
        break;
    }
    // A slip or the side of a slip selected: nothing more is processed
    // until the operator is done.
    if (NeedsOperator(row, cmd))
        StartOperator();
}

// --- Real-time commands --------------------------------------------------

void PrinterModel::RealTimeStatus(const std::string& cmd)
{
    const uint8_t n = At(cmd, 2);
    // Only 0, 7 and 8 take a second parameter. For the other values m is -1, as in their rows, so
    // the loop can compare both fields without a special case.
    const int m = n == 0 || n == 7 || n == 8 ? At(cmd, 3) : -1;
    for (size_t j = 0; j < std::size(kRealTimeStatus); ++j) {
        const RealTimeStatusRow& row = kRealTimeStatus[j];
        if (row.n != n || row.m != m)
            continue;
        // A request in the table that the model does not support gets no answer, just like one
        // that is not in the table.
        if (m_model.dleEot & (1u << j))
            Answer(reply::InfoByte(row.reported ? ReportValue(row.report, m_conditions) : ReportBase(Report::Printer)));
        return;
    }
}

void PrinterModel::RealTimeRequest(const std::string& cmd)
{
    switch (At(cmd, 2)) {
    case 7:
        StatusRequest(At(cmd, 3));
        break;
    case 8:
        // Clear the buffers: what the printer held is dropped.
        m_held.clear();
        // The count must go with the items, or later data would be refused as if the buffer were
        // still full. Replies already queued are not touched and still leave.
        m_heldBytes = 0;
        break;
    case 18:
        RealTimeInfo(At(cmd, 4));
        break;
    case 20:
        // The model's flag alone decides: with it the answer comes whether the printer is ready or
        // not, without it even a ready printer gives none.
        if (m_model.answersWhileNotReady)
            Answer(Asb());
        break;
    default:
        break;
    }
}

void PrinterModel::StatusRequest(uint8_t kind)
{
    // Kind 1 is bit 0 of statusRequests, so kind 3 needs 0x04. The range test must come first, as
    // kind 0 would give a negative shift.
    if (kind < 1 || kind > 5 || !(m_model.statusRequests & (1u << (kind - 1))))
        return;
    switch (kind) {
    case 1:
        Answer(Asb());
        break;
    case 2:
        Answer(ExtendedAsb());
        break;
    case 3:
        Answer(InkAsb());
        break;
    case 4:
        Answer(reply::Terminated(0x37, 0x23, "\x40"));
        break;
    case 5:
        Answer(reply::Terminated(0x37, 0x45, m_model.batteryLevel));
        break;
    }
}

void PrinterModel::RealTimeInfo(uint8_t index)
{
    // The index comes straight from the host, so it is checked before it reaches the table; an
    // index past the end gets no answer.
    if (!m_model.realTimeInfo || index >= std::size(kRealTimeInfo))
        return;
    const RealTimeInfoRow& row = kRealTimeInfo[index];
    const std::string type(1, static_cast<char>(row.type));
    if (row.id != nullptr) {
        // A value of 0 (or none) cannot be sent inside a reply ended by 0x00:
        // the type alone says "no value".
        const int value = m_model.*row.id;
        // With a modelId of 5 the text of the reply is 31 05; with 0 or a negative one it is 31
        // alone.
        Answer(reply::Terminated(0x37, 0x4C, value > 0 ? type + static_cast<char>(value) : type));
    } else {
        Answer(reply::Terminated(0x37, 0x4D, type + m_model.*row.text));
    }
}

// --- Buffered queries -----------------------------------------------------

void PrinterModel::Identify(uint8_t query)
{
    // The loader gives this one answer whatever the query number is.
    if (m_bootMode) {
        Answer(reply::Terminated(0x31, 0x20, "BOOT"));
        return;
    }
    for (const InfoQuery& q : kInfoQueries) {
        if (q.query != query)
            continue;
        if (q.form == Form::Byte) {
            // A negative id means that the model has no such value. The query then stays
            // unanswered, as it does for an empty text.
            if (m_model.*q.id >= 0)
                Answer(reply::InfoByte(static_cast<uint8_t>(m_model.*q.id)));
        } else {
            const std::string& text = m_model.*q.text;
            if (!text.empty())
                Answer(q.form == Form::Text ? reply::Text(text) : reply::Data(query, text));
        }
        return;
    }
}

void PrinterModel::GsParen(const std::string& cmd)
{
    const uint8_t letter = At(cmd, 2);
    // The function is at index 5 and its first parameter at index 6. The test of index 6 below
    // also proves that the command has at least 7 bytes; with fewer, substr(7, 4) would throw.
    const uint8_t function = ParenFunction(cmd);
    if (letter == 'E') {
        Settings(cmd);
    } else if (letter == 'H' && function == 0x30 && At(cmd, 6) == 0x30) {
        // The process ID marker: its four bytes come back once everything
        // before it was processed.
        Confirm(reply::Terminated(0x37, 0x22, cmd.substr(7, 4)));
        Record(Entry::PageEnd, "", 0, "marker");
    }
}

void PrinterModel::Settings(const std::string& cmd)
{
    // Entering copies the switches to m_pendingSwitches, writes change that copy, and leaving puts
    // it in force. SettingRead looks at m_switches, so a write cannot be read back before the host
    // has left the mode. A restart in between ends the mode and drops the writes.
    const uint8_t function = ParenFunction(cmd);
    switch (function) {
    case kEnterSettings:
        m_settingsMode = true;
        m_pendingSwitches = m_switches;
        Answer(reply::Terminated(0x37, 0x20, ""));
        return;
    case kLeaveSettings:
        // Leaving without having entered must change nothing, since m_pendingSwitches then holds
        // no copy made for this visit.
        if (m_settingsMode) {
            // The printer restarts with the new settings: what the host
            // enabled before is off again.
            m_switches = m_pendingSwitches;
            m_settingsMode = false;
            m_asb = m_inkAsb = m_extendedAsb = false;
        }
        return;
    case kWriteSwitch: {
        const unsigned n = At(cmd, 6);
        // The switch number is at index 6 and its eight characters are at 7 to 14, hence at least
        // 15 bytes.
        if (!m_settingsMode || n < 1 || n > 8 || cmd.size() < 15)
            return;
        std::string& target = m_pendingSwitches[n - 1];
        // A character other than '0' and '1' leaves its position as it was: "00000001" written
        // with "12222220" becomes "10000000".
        for (size_t i = 0; i < 8; ++i)
            if (cmd[7 + i] == '0' || cmd[7 + i] == '1')
                target[i] = cmd[7 + i];
        return;
    }
    default:
        SettingRead(function, At(cmd, 6));
    }
}

void PrinterModel::SettingRead(uint8_t function, uint8_t parameter)
{
    const SettingForm* form = nullptr;
    for (const SettingForm& f : kSettingForms) {
        if (f.function == function && (f.parameter < 0 || f.parameter == parameter)) {
            form = &f;
            break;
        }
    }
    if (form == nullptr)
        return;
    // The switches live in m_switches, not in the profile's list of settings, so they are answered
    // before the lookup below.
    if (form->kind == SettingKind::Switch) {
        if (parameter >= 1 && parameter <= 8)
            Answer(reply::Terminated(0x37, form->id, m_switches[parameter - 1]));
        return;
    }
    // The parameter is the high byte of the code: function 0x06 with parameter 3 looks for 0x0306.
    const uint16_t code = static_cast<uint16_t>(function | (parameter << 8));
    const auto setting = std::find_if(m_model.settings.begin(), m_model.settings.end(),
                                      [code](const Setting& s) { return s.code == code; });
    if (setting == m_model.settings.end())
        return;  // a setting this printer does not have: no answer
    // The parameter goes back as decimal text, so 12 is sent as the characters "12" and then the
    // separator 1F.
    const std::string head = Decimal(parameter) + "\x1F";
    switch (form->kind) {
    case SettingKind::Number:
    case SettingKind::Text:
        Answer(reply::Terminated(0x37, form->id, head + setting->value));
        break;
    case SettingKind::Layout: {
        // The profile keeps the values separated by commas: "1,2,3" leaves as 1 1F 2 1F 3.
        std::string list = setting->value;
        std::replace(list.begin(), list.end(), ',', '\x1F');
        Answer(reply::Terminated(0x37, form->id, head + list));
        break;
    }
    case SettingKind::Blocks: {
        // In pieces of 16 characters, each block led by its flag and the
        // parameter with its separator.
        const Reply pieces = reply::TextBlocks(form->id, setting->value, 16);
        Reply out;
        for (const Frame& piece : pieces) {
            Frame f = piece;
            // Index 3 lies just behind 37, the id and the flag. Unlike in head, the parameter is
            // inserted as the raw byte, not as decimal text.
            f.bytes.insert(3, std::string(1, static_cast<char>(parameter)) + "\x1F");
            out.push_back(f);
        }
        Answer(out);
        break;
    }
    // Not reached, as switches return before the lookup; the case keeps the list of kinds
    // complete.
    case SettingKind::Switch:
        break;
    }
}

void PrinterModel::Confirm(const Frame& frame)
{
    // For the answers by which the host learns that a page is done. While pages are held they wait
    // in order up to the limit, and the bytes of those beyond it count as lost. Other answers do
    // not wait and so overtake them.
    if (!m_holdPages) {
        Answer(frame);
    } else if (m_heldConfirmations.size() < kHeldConfirmationsMax) {
        m_heldConfirmations.push_back(frame);
        m_changed.notify_all();
    } else {
        m_lost += frame.bytes.size();
    }
}

void PrinterModel::StartOperator()
{
    // A time of 0 means that the operator is never waited for. A positive time sets the timer that
    // Run watches, and a negative one keeps the printer busy until OperatorDone or a restart.
    if (m_operatorMs == 0)
        return;
    m_operatorBusy = true;
    if (m_operatorMs > 0)
        m_operatorDue = Clock::now() + std::chrono::milliseconds(m_operatorMs);
}

// --- Status ---------------------------------------------------------------

Frame PrinterModel::Asb() const
{
    std::string bytes;
    for (Report r : {Report::Asb0, Report::Asb1, Report::Asb2, Report::Asb3})
        bytes += static_cast<char>(ReportValue(r, m_conditions));
    return {bytes};
}

Frame PrinterModel::InkAsb() const
{
    return {reply::Bytes({0x35, ReportValue(Report::Ink0, m_conditions), ReportValue(Report::Ink1, m_conditions), 0x00})};
}

// No condition enters these bytes, so StatusChanged has nothing to compare for this status.
Frame PrinterModel::ExtendedAsb()
{
    return {reply::Bytes({0x39, 0x40, 0x40, 0x00})};
}

// Compares the status bytes before and after the change rather than the conditions, so a condition
// that shows in no byte of an enabled status sends nothing. The status is queued before Drain
// runs, and the host therefore gets it ahead of the answers to held commands.
void PrinterModel::StatusChanged(uint32_t before)
{
    const uint32_t now = m_conditions;
    auto changed = [&](std::initializer_list<Report> reports) {
        for (Report r : reports)
            if (ReportValue(r, before) != ReportValue(r, now))
                return true;
        return false;
    };
    if (m_asb && changed({Report::Asb0, Report::Asb1, Report::Asb2, Report::Asb3}))
        Answer(Asb());
    if (m_inkAsb && changed({Report::Ink0, Report::Ink1}))
        Answer(InkAsb());
    Drain();
}

// Decides whether buffered items are executed or held. The caller must hold m_mutex.
bool PrinterModel::ReadyLocked() const
{
    return m_powered && (m_conditions & kNotReady) == 0 && !m_operatorBusy;
}

void PrinterModel::SetConditions(uint32_t conditions, bool on)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t before = m_conditions;
        m_conditions = on ? (m_conditions | conditions) : (m_conditions & ~conditions);
        // Without power the conditions still change, but nothing is sent and nothing is drained.
        if (m_powered)
            StatusChanged(before);
        m_changed.notify_all();
    }
    LinesMaybeChanged();
}

uint32_t PrinterModel::Conditions() const
{
    return Locked([&] { return m_conditions; });
}

bool PrinterModel::Ready() const
{
    return Locked([&] { return ReadyLocked(); });
}

// A silent printer still executes and records commands. Only Answer obeys the flag, so replies
// already queued still leave and Send works as before.
void PrinterModel::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void PrinterModel::SetBootMode(bool on)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting the mode that is already on must not act as a restart, which would drop the held
        // data.
        if (m_bootMode == on)
            return;
        m_bootMode = on;
        // A restart, into the loader or out of it.
        ResetVolatile();
        m_changed.notify_all();
    }
    LinesMaybeChanged();
}

bool PrinterModel::BootMode() const
{
    return Locked([&] { return m_bootMode; });
}

void PrinterModel::HoldPages(bool hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdPages = hold;
    if (hold)
        return;
    // Released in the order in which they were held. Each passes through Answer, so a printer that
    // is silent at this moment loses them instead of sending them.
    while (!m_heldConfirmations.empty()) {
        Answer(m_heldConfirmations.front());
        m_heldConfirmations.pop_front();
    }
    m_changed.notify_all();
}

size_t PrinterModel::HeldConfirmations() const
{
    return Locked([&] { return m_heldConfirmations.size(); });
}

bool PrinterModel::WaitHeldConfirmations(size_t count, int ms) const
{
    return WaitFor(ms, [&] { return m_heldConfirmations.size() >= count; });
}

// Holds for replies queued from now on; those already queued keep their due time.
void PrinterModel::SetReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyDelayMs = std::max(ms, 0);
}

// Holds for the next operator; one already at work keeps the time set at the start.
void PrinterModel::SetOperatorTime(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operatorMs = ms;
}

void PrinterModel::OperatorDone()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_operatorBusy = false;
        // A timer left running would end a later wait too early, namely one with a negative
        // operator time, which sets no timer of its own.
        m_operatorDue.reset();
        Drain();
        m_changed.notify_all();
    }
    LinesMaybeChanged();
}

DeviceLines PrinterModel::LinesLocked() const
{
    DeviceLines lines;
    lines.power = m_powered;
    // The lines say less than the conditions: cover, errors and ink end all show as offline, while
    // an operator at work shows as busy and not as offline.
    lines.offline = (m_conditions & (kOffline | kCoverOpen | kErrors | kInkEnd)) != 0;
    lines.paperOut = (m_conditions & kPaperOut) != 0;
    lines.busy = (m_conditions & kFeeding) != 0 || m_operatorBusy;
    return lines;
}

DeviceLines PrinterModel::Lines() const
{
    return Locked([&] { return LinesLocked(); });
}

// Call this without m_mutex, after a change that may affect the lines. It is quiet when they are
// the same, and because m_lines is updated under the lock, two threads do not report the same
// change twice. The link is then called with m_linkMutex alone, so it can call Lines without a
// deadlock.
void PrinterModel::LinesMaybeChanged()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const DeviceLines now = LinesLocked();
        if (now == m_lines)
            return;
        m_lines = now;
    }
    // The link reads the lines again itself: whichever change it hears of
    // last, it shows the latest state.
    std::lock_guard<std::mutex> linkLock(m_linkMutex);
    if (m_link != nullptr)
        m_link->LinesChanged();
}

// --- Power -------------------------------------------------------------------

void PrinterModel::ResetVolatile()
{
    // A restart forgets a half-read command, what the host had enabled, the held items and the
    // held confirmations. The memory switches, the conditions and the records survive it.
    m_reader.Reset();
    m_selected = true;
    m_asb = m_inkAsb = m_extendedAsb = false;
    m_settingsMode = false;
    m_held.clear();
    m_heldBytes = 0;
    m_operatorBusy = false;
    m_operatorDue.reset();
    m_blockAcksExpected = 0;
    m_heldConfirmations.clear();
}

// The caller holds m_mutex. A planned power-on is cancelled even when the state stays the same;
// the result is false in that case, so callers tell the listener of real changes only.
bool PrinterModel::SwitchPower(bool on)
{
    m_powerOnDue.reset();
    if (m_powered == on)
        return false;
    m_powered = on;
    // Queued replies are lost with the power. Switching on has none to clear, as nothing is queued
    // while the power is off.
    if (!on)
        m_out.clear();
    ResetVolatile();
    m_changed.notify_all();
    return true;
}

void PrinterModel::Power(bool on)
{
    std::function<void(bool)> listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!SwitchPower(on))
            return;
        // Copied under the lock and called after it is released, so the listener may call the
        // model and may be replaced meanwhile.
        listener = m_powerListener;
    }
    LinesMaybeChanged();
    if (listener)
        listener(on);
}

// Does nothing to a printer that already has power. A time of 0 or less means at once, though
// still on the worker's thread, which Attach and the notification here wake to work out its next
// wake-up time.
void PrinterModel::PowerOnAfter(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_powered)
        m_powerOnDue = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    m_changed.notify_all();
}

bool PrinterModel::Powered() const
{
    return Locked([&] { return m_powered; });
}

void PrinterModel::SetPowerListener(std::function<void(bool on)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_powerListener = std::move(listener);
}

void PrinterModel::AnnouncePowerOff()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sent only to a host that enabled the automatic status. The power itself stays on until
    // Power(false).
    if (m_asb)
        Answer(reply::Terminated(0x3B, 0x30, ""));
}

void PrinterModel::CancelPowerOff()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_asb)
        Answer(reply::Terminated(0x3B, 0x31, ""));
}

// --- Replies -------------------------------------------------------------------

void PrinterModel::Answer(const Frame& frame)
{
    if (!m_silent && m_powered)
        Queue(frame);
}

void PrinterModel::Answer(const Reply& reply)
{
    for (const Frame& f : reply)
        Answer(f);
}

void PrinterModel::Queue(const Frame& frame)
{
    // The due time is fixed here, so a reply's delay counts from the moment it was produced.
    m_out.push_back({frame, Clock::now() + std::chrono::milliseconds(m_replyDelayMs)});
    m_changed.notify_all();
}

void PrinterModel::SetSplit(const Split& split)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_split = split;
    // SendOne walks the offsets once from front to back, so they must ascend: with 5 before 2, the
    // cut at 2 would be skipped.
    std::sort(m_split.offsets.begin(), m_split.offsets.end());
    m_split.offsets.erase(std::unique(m_split.offsets.begin(), m_split.offsets.end()), m_split.offsets.end());
    m_split.gapMs = std::max(m_split.gapMs, 0);
}

void PrinterModel::SetAckWait(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ackWaitMs = std::max(ms, 0);
}

void PrinterModel::AddReply(const std::string& prefix, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_custom.emplace_back(prefix, reply);
}

// Puts the frames in the queue without asking Answer, so they leave even when the printer is
// silent; without power they are dropped.
void PrinterModel::Send(const Reply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_powered)
        return;
    for (const Frame& f : reply)
        Queue(f);
}

// Handles one due event in each round, the power first, then the operator, then the replies, and
// starts again with a fresh time. The lock is released around calls to the link and the listener,
// so state read before such a call may be out of date after it.
void PrinterModel::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        // SwitchPower clears the due time before it answers, so a false result cannot bring the
        // loop here again and again.
        if (m_powerOnDue && now >= *m_powerOnDue && SwitchPower(true)) {
            std::function<void(bool)> listener = m_powerListener;
            lock.unlock();
            LinesMaybeChanged();
            if (listener)
                listener(true);
            lock.lock();
            continue;
        }
        if (m_operatorDue && now >= *m_operatorDue) {
            m_operatorDue.reset();
            m_operatorBusy = false;
            Drain();
            m_changed.notify_all();
            lock.unlock();
            LinesMaybeChanged();
            lock.lock();
            continue;
        }
        // Only the front is looked at, so replies leave in the order of the queue even when a
        // shorter delay made a later one due earlier.
        if (!m_out.empty() && m_out.front().due <= now) {
            SendOne(lock);
            continue;
        }
        // 200 ms is only the longest sleep. A nearer due time shortens it, a notification ends it,
        // and a needless wake-up merely runs the tests once more.
        Clock::time_point wake = now + std::chrono::milliseconds(200);
        if (m_powerOnDue)
            wake = std::min(wake, *m_powerOnDue);
        if (m_operatorDue)
            wake = std::min(wake, *m_operatorDue);
        if (!m_out.empty())
            wake = std::min(wake, m_out.front().due);
        m_changed.wait_until(lock, wake);
    }
}

// Sends the first queued reply: in pieces with gaps, then, when it is an
// acknowledged one and the printer waits for acknowledgements, until the
// host acknowledged it (bounded).
void PrinterModel::SendOne(std::unique_lock<std::mutex>& lock)
{
    // Copied and removed first, because the queue can change while the lock is released below.
    const Frame frame = m_out.front().frame;
    m_out.pop_front();
    // The frame is no longer in the queue but not yet sent; without this flag WaitIdle would
    // report an idle printer in between.
    m_sending = true;
    std::vector<std::string> pieces;
    if (m_split.everyByte) {
        for (char c : frame.bytes)
            pieces.emplace_back(1, c);
    } else {
        size_t from = 0;
        // Cuts at 0 or at the end and beyond are passed over: offsets 0, 2 and 9 split a frame of
        // 5 bytes into 2 and 3.
        for (size_t cut : m_split.offsets) {
            if (cut > from && cut < frame.bytes.size()) {
                pieces.push_back(frame.bytes.substr(from, cut - from));
                from = cut;
            }
        }
        pieces.push_back(frame.bytes.substr(from));
    }
    const auto gap = std::chrono::milliseconds(m_split.gapMs);
    // Taken before the first piece leaves, so an acknowledgement that comes during the delivery is
    // not missed.
    const unsigned acksBefore = frame.ack == kBlockAck ? m_blockAcksSeen : m_acksSeen;
    if (frame.ack == kBlockAck) {
        ++m_blockAcksExpected;
        // The longer time wins: an acknowledgement wait of 5000 ms stretches the window of 2000 ms
        // to 5000. It opens before the sending, as the host may answer at once.
        m_blockAckUntil = Clock::now() + std::chrono::milliseconds(std::max(kBlockAckWindowMs, m_ackWaitMs));
    }
    for (size_t i = 0; i < pieces.size() && !m_stop; ++i) {
        // A wait on m_stop instead of a sleep, so that the destructor can cut a long gap short.
        if (i > 0)
            m_changed.wait_for(lock, gap, [this] { return m_stop; });
        // Deliver locks m_mutex itself, and FromHost must be able to take the host's bytes while a
        // piece is going out.
        lock.unlock();
        Deliver(pieces[i]);
        lock.lock();
    }
    if (frame.ack != 0 && m_ackWaitMs > 0) {
        const bool acked = m_changed.wait_for(lock, std::chrono::milliseconds(m_ackWaitMs), [&] {
            // Being stopped ends the wait as if it had been answered, so it does not count as a
            // missed acknowledgement.
            return m_stop || (frame.ack == kBlockAck ? m_blockAcksSeen : m_acksSeen) != acksBefore;
        });
        if (!acked)
            ++m_missedAcks;
    }
    m_sending = false;
    m_changed.notify_all();
}

void PrinterModel::Deliver(const std::string& piece)
{
    // A piece sent while no link is attached is gone: it is neither kept for a later link nor
    // added to m_sent.
    bool delivered = false;
    {
        std::lock_guard<std::mutex> linkLock(m_linkMutex);
        if (m_link != nullptr) {
            m_link->SendToHost(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
            delivered = true;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (delivered && m_sent.size() + piece.size() <= kRecordMax)
        m_sent += piece;
    m_changed.notify_all();
}

// --- Records -------------------------------------------------------------------

void PrinterModel::Record(Entry::Kind kind, const std::string& bytes, uint64_t length, const std::string& name,
                          Action action)
{
    // What does not fit leaves no entry at all, so a refused command or cut is missing from
    // Commands and Jobs too; its stored bytes count as lost.
    if (m_recorded + bytes.size() > kRecordMax) {
        m_lost += bytes.size();
        return;
    }
    m_recorded += bytes.size();
    // Neighbouring print data becomes one entry, so the log does not depend on how the host split
    // its writes: "AB" and then "C" gives "ABC" with length 3.
    if (kind == Entry::Print && !m_log.empty() && m_log.back().kind == Entry::Print) {
        m_log.back().bytes += bytes;
        m_log.back().length += length;
    } else {
        m_log.push_back({kind, bytes, length, name, action});
    }
    m_changed.notify_all();
}

std::vector<PrinterModel::Entry> PrinterModel::Log() const
{
    return Locked([&] { return m_log; });
}

std::string PrinterModel::Received() const
{
    return Locked([&] { return m_received; });
}

std::string PrinterModel::Printed() const
{
    return Locked([&] {
        std::string out;
        for (const Entry& e : m_log)
            if (e.kind == Entry::Print)
                out += e.bytes;
        return out;
    });
}

namespace {

// The print data of a log cut where ends says.
template <class Ends>
std::vector<std::string> Cut(const std::vector<PrinterModel::Entry>& log, Ends ends)
{
    std::vector<std::string> out;
    std::string current;
    for (const PrinterModel::Entry& e : log) {
        if (e.kind == PrinterModel::Entry::Print)
            current += e.bytes;
        // An end with no print data before it adds nothing, so an ETB followed directly by a
        // status marker gives one page, not two.
        if (ends(e) && !current.empty()) {
            out.push_back(current);
            current.clear();
        }
    }
    // Print data after the last end is given as a last piece, although nothing has closed it yet.
    if (!current.empty())
        out.push_back(current);
    return out;
}

} // namespace

std::vector<std::string> PrinterModel::Pages() const
{
    return Locked([&] { return Cut(m_log, [](const Entry& e) { return e.kind == Entry::PageEnd; }); });
}

std::vector<std::string> PrinterModel::Jobs() const
{
    return Locked([&] {
        // An ignored cut is logged under another kind and so does not end a job.
        return Cut(m_log, [](const Entry& e) { return e.kind == Entry::Command && e.action == Action::Cut; });
    });
}

std::vector<std::string> PrinterModel::Commands() const
{
    return Locked([&] {
        std::vector<std::string> out;
        for (const Entry& e : m_log)
            if (e.kind == Entry::Command)
                out.push_back(e.bytes);
        return out;
    });
}

std::string PrinterModel::Acks() const
{
    return Locked([&] { return m_acks; });
}

std::string PrinterModel::Sent() const
{
    return Locked([&] { return m_sent; });
}

std::string PrinterModel::MemorySwitch(int n) const
{
    // Shows the switches in force, not those waiting in settings mode; a number outside 1 to 8
    // gives an empty string.
    return Locked([&] { return n >= 1 && n <= 8 ? m_switches[n - 1] : std::string(); });
}

uint64_t PrinterModel::Lost() const
{
    // Adds up bytes that came without power, did not fit the receive buffer or the log, or
    // belonged to confirmations beyond the limit.
    return Locked([&] { return m_lost; });
}

unsigned PrinterModel::MissedAcks() const
{
    return Locked([&] { return m_missedAcks; });
}

void PrinterModel::ClearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_log.clear();
    // Must be cleared together with the log, or Record would go on refusing entries. Held items,
    // queued replies and settings are state, not records, and stay.
    m_recorded = 0;
    m_acks.clear();
    m_sent.clear();
    m_lost = 0;
    m_missedAcks = 0;
}

bool PrinterModel::WaitSent(size_t bytes, int ms) const
{
    // Counts from the last ClearRecords, like the waits for print data and commands below.
    return WaitFor(ms, [&] { return m_sent.size() >= bytes; });
}

bool PrinterModel::WaitPrinted(size_t bytes, int ms) const
{
    return WaitFor(ms, [&] {
        size_t n = 0;
        for (const Entry& e : m_log)
            if (e.kind == Entry::Print)
                n += e.bytes.size();
        return n >= bytes;
    });
}

bool PrinterModel::WaitCommands(size_t count, int ms) const
{
    return WaitFor(ms, [&] {
        return static_cast<size_t>(std::count_if(m_log.begin(), m_log.end(),
                                                 [](const Entry& e) { return e.kind == Entry::Command; })) >= count;
    });
}

bool PrinterModel::WaitIdle(int ms) const
{
    // Idle means that no reply is queued or being sent, and sending includes the wait for its
    // acknowledgement. FromHost queues its answers before it returns, so a wait after it does not
    // end too early. Held items and held confirmations do not count; their answers may still come
    // later.
    return WaitFor(ms, [&] { return m_out.empty() && !m_sending; });
}

} // namespace sim::printer
