#include "Profiles.h"

#include <algorithm>

namespace sim::printer {

namespace {

// Every status byte keeps its fixed bits, so that the host tells the kinds
// apart: a real-time status byte has 0x12 set and 0x81 clear, the automatic
// status starts with 0x10 and no byte of it has 0x90 set, the ink status
// bytes carry 0x40 so that they are never 0x00 inside a reply ended by 0x00.
const StatusBit kStatusBits[] = {
    {kDrawerOpen, Report::Printer, 0x04},
    {kNotReady, Report::Printer, 0x08},
    {kCoverOpen, Report::OfflineCause, 0x04},
    {kFeeding, Report::OfflineCause, 0x08},
    {kPaperOut, Report::OfflineCause, 0x20},
    {kErrors, Report::OfflineCause, 0x40},
    {kMechanicalError, Report::ErrorCause, 0x04},
    {kAutocutterError, Report::ErrorCause, 0x08},
    {kUnrecoverableError, Report::ErrorCause, 0x20},
    {kAutoRecoverableError, Report::ErrorCause, 0x40},
    {kPaperNearEnd, Report::PaperSensor, 0x0C},
    {kPaperOut, Report::PaperSensor, 0x60},
    {kDrawerOpen, Report::Asb0, 0x04},
    {kNotReady, Report::Asb0, 0x08},
    {kCoverOpen, Report::Asb0, 0x20},
    {kFeeding, Report::Asb0, 0x40},
    {kMechanicalError, Report::Asb1, 0x04},
    {kAutocutterError, Report::Asb1, 0x08},
    {kUnrecoverableError, Report::Asb1, 0x20},
    {kAutoRecoverableError, Report::Asb1, 0x40},
    {kPaperNearEnd, Report::Asb2, 0x03},
    {kPaperOut, Report::Asb2, 0x0C},
    {kInkNearEnd, Report::Ink0, 0x02},
    {kInkEnd, Report::Ink0, 0x08},
    {kPaperNearEnd, Report::PaperByte, 0x03},
    {kPaperOut, Report::PaperByte, 0x0C},
    {kDrawerOpen, Report::DrawerByte, 0x01},
};

std::vector<Setting> Serial()
{
    return {{0x010C, "38400"}, {0x020C, "0"}, {0x030C, "1"}, {0x040C, "8"}};
}

// The named printers: what sets them apart in identification.
struct NamedRow {
    const char* key;
    int modelId, typeId, firmwareVersionId;
    const char* name;
    const char* firmware;
    const char* serial;
    const char* series;
};
const NamedRow kNamed[] = {
    {"W", 15, 0x02, 0x21, "KZ-W4100II", "1.02 W", "W410000001", "W41"},
    {"R", 32, 0x06, 0x23, "KZ-R41III", "2.10 R", "R410000001", "R41"},
    {"N", 71, 0x0A, 0x24, "KZ-N8600", "3.01 N", "N860000001", "N86"},
    {"F", 64, 0x0C, 0x25, "KZ-F73", "1.10 F", "F730000001", "F73"},
    {"D", 69, 0x0E, 0x26, "KZ-D700", "4.00 D", "D700000001", "D70"},
};

ModelProfile Named(const NamedRow& row)
{
    ModelProfile m;
    m.key = row.key;
    m.modelId = row.modelId;
    m.typeId = row.typeId;
    m.firmwareVersionId = row.firmwareVersionId;
    m.customId = 0x00;
    m.modelName = m.deviceName = row.name;
    m.firmwareVersion = row.firmware;
    m.manufacturer = "NORVA";
    m.serialNumber = row.serial;
    m.fontInformation = "FontA,FontB";
    m.firmwareSeriesCode = row.series;
    m.typeInformation = std::string("TI-") + row.key;
    m.realTimeInfo = true;
    return m;
}

std::vector<ModelProfile> MakeModels()
{
    std::vector<ModelProfile> models;
    for (const NamedRow& row : kNamed)
        models.push_back(Named(row));
    auto model = [&](const char* key) -> ModelProfile& {
        return *std::find_if(models.begin(), models.end(), [key](const ModelProfile& m) { return m.key == key; });
    };

    // W: a named printer whose host waits for completion with GS r, with
    // every text. R: the same with process IDs (by its model row).
    model("W").specific112 = "W-SPEC";

    // N: settings the host reads, a memory switch it corrects (switch 1),
    // ink status and an answer while not ready.
    ModelProfile& n = model("N");
    n.inkCartridgeInformation = "IC-N86";
    n.statusRequests = 0x05;
    n.answersWhileNotReady = true;
    n.settings = {{0x0306, "6"}};
    for (const Setting& st : Serial())
        n.settings.push_back(st);

    // F: a label printer, with label layouts and customised values.
    ModelProfile& f = model("F");
    f.settings = {{0x4032, "580,400,30,20,10,0,0,1"}, {0x5032, "4640,3200,240,160,80,0,0,1"},
                  {0x0106, "1"}, {0x0206, "2"}, {0x0506, "0"}, {0x0606, "1"}, {0x6106, "2"},
                  {0x7406, "1"}, {0x7506, "80"}, {0x7606, "3"}};
    for (const Setting& st : Serial())
        f.settings.push_back(st);

    // D: ink, battery and presenter status and lever recovery.
    ModelProfile& d = model("D");
    d.inkCartridgeInformation = "IC-D70";
    d.statusRequests = 0x15;
    d.batteryLevel = "80";

    // S: a printer without a model name; it answers neither GS I "C" nor
    // real-time information, only its ids.
    ModelProfile s;
    s.key = "S";
    s.modelId = 14;
    s.typeId = 0x04;
    s.firmwareVersionId = 0x22;
    s.manufacturer = "NORVA";
    models.push_back(s);

    return models;
}

std::vector<Behaviour> MakeBehaviours()
{
    std::vector<Behaviour> b(9);
    b[0].key = "normal";
    b[1].key = "silent";
    b[1].silent = true;
    b[2].key = "offline";
    b[2].conditions = kOffline;
    b[3].key = "paper-out";
    b[3].conditions = kPaperOut;
    b[4].key = "cover-open";
    b[4].conditions = kCoverOpen;
    b[5].key = "power-off";
    b[5].powerOffForMs = 1000;
    b[6].key = "slow";
    b[6].replyDelayMs = 300;
    b[7].key = "operator";
    b[7].operatorMs = -1;
    b[8].key = "boot-mode";
    b[8].bootMode = true;
    return b;
}

} // namespace

uint8_t ReportBase(Report report)
{
    switch (report) {
    case Report::Printer:
    case Report::OfflineCause:
    case Report::ErrorCause:
    case Report::PaperSensor:
        return 0x12;
    case Report::Asb0:
        return 0x10;
    case Report::Ink0:
    case Report::Ink1:
        return 0x40;
    default:
        return 0x00;
    }
}

uint8_t ReportValue(Report report, uint32_t conditions)
{
    uint8_t value = ReportBase(report);
    for (const StatusBit& bit : kStatusBits)
        if (bit.report == report && (conditions & bit.when) != 0)
            value |= bit.bit;
    return value;
}

namespace {

// The entry of a profile table with that key, else its first one.
template <class T>
const T& Find(const std::vector<T>& table, const std::string& key)
{
    for (const T& entry : table)
        if (entry.key == key)
            return entry;
    return table.front();
}

} // namespace

const std::vector<ModelProfile>& Models()
{
    static const std::vector<ModelProfile> models = MakeModels();
    return models;
}

const ModelProfile& Model(const std::string& key)
{
    return Find(Models(), key);
}

const std::vector<Behaviour>& Behaviours()
{
    static const std::vector<Behaviour> behaviours = MakeBehaviours();
    return behaviours;
}

const Behaviour& BehaviourOf(const std::string& key)
{
    return Find(Behaviours(), key);
}

} // namespace sim::printer
