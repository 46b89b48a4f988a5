#include "Profiles.h"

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

std::vector<ModelProfile> MakeModels()
{
    std::vector<ModelProfile> models;

    // A named printer whose host waits for completion with GS r.
    ModelProfile w;
    w.key = "W";
    w.modelId = 15;
    w.typeId = 0x02;
    w.firmwareVersionId = 0x21;
    w.customId = 0x00;
    w.modelName = w.deviceName = "KZ-W4100II";
    w.firmwareVersion = "1.02 W";
    w.manufacturer = "NORVA";
    w.serialNumber = "W410000001";
    w.fontInformation = "FontA,FontB";
    w.specific112 = "W-SPEC";
    w.firmwareSeriesCode = "W41";
    w.typeInformation = "TI-W";
    w.realTimeInfo = true;
    models.push_back(w);

    // A named printer whose host waits for completion with process IDs.
    ModelProfile r = w;
    r.key = "R";
    r.modelId = 32;
    r.typeId = 0x06;
    r.firmwareVersionId = 0x23;
    r.modelName = r.deviceName = "KZ-R41III";
    r.firmwareVersion = "2.10 R";
    r.serialNumber = "R410000001";
    r.specific112.clear();
    r.firmwareSeriesCode = "R41";
    r.typeInformation = "TI-R";
    models.push_back(r);

    // A printer whose settings the host reads, with a memory switch the host
    // corrects (switch 1), ink status and an answer while not ready.
    ModelProfile n = w;
    n.key = "N";
    n.modelId = 71;
    n.typeId = 0x0A;
    n.firmwareVersionId = 0x24;
    n.modelName = n.deviceName = "KZ-N8600";
    n.firmwareVersion = "3.01 N";
    n.serialNumber = "N860000001";
    n.specific112.clear();
    n.firmwareSeriesCode = "N86";
    n.typeInformation = "TI-N";
    n.inkCartridgeInformation = "IC-N86";
    n.statusRequests = 0x05;
    n.answersWhileNotReady = true;
    n.settings = {{0x0306, "6"}};
    for (const Setting& s : Serial())
        n.settings.push_back(s);
    models.push_back(n);

    // A printer without a model name: it answers neither GS I "C" nor
    // real-time information, only its ids.
    ModelProfile s;
    s.key = "S";
    s.modelId = 14;
    s.typeId = 0x04;
    s.firmwareVersionId = 0x22;
    s.manufacturer = "NORVA";
    models.push_back(s);

    // A label printer: label layouts and customised values among its
    // settings.
    ModelProfile f = w;
    f.key = "F";
    f.modelId = 64;
    f.typeId = 0x0C;
    f.firmwareVersionId = 0x25;
    f.modelName = f.deviceName = "KZ-F73";
    f.firmwareVersion = "1.10 F";
    f.serialNumber = "F730000001";
    f.specific112.clear();
    f.firmwareSeriesCode = "F73";
    f.typeInformation = "TI-F";
    f.settings = {{0x4032, "580,400,30,20,10,0,0,1"}, {0x5032, "4640,3200,240,160,80,0,0,1"},
                  {0x0106, "1"}, {0x0206, "2"}, {0x0506, "0"}, {0x0606, "1"}, {0x6106, "2"},
                  {0x7406, "1"}, {0x7506, "80"}, {0x7606, "3"}};
    for (const Setting& st : Serial())
        f.settings.push_back(st);
    models.push_back(f);

    // A printer with ink, battery and presenter status and lever recovery.
    ModelProfile d = w;
    d.key = "D";
    d.modelId = 69;
    d.typeId = 0x0E;
    d.firmwareVersionId = 0x26;
    d.modelName = d.deviceName = "KZ-D700";
    d.firmwareVersion = "4.00 D";
    d.serialNumber = "D700000001";
    d.specific112.clear();
    d.firmwareSeriesCode = "D70";
    d.typeInformation = "TI-D";
    d.inkCartridgeInformation = "IC-D70";
    d.statusRequests = 0x15;
    d.batteryLevel = "80";
    models.push_back(d);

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

const std::vector<ModelProfile>& Models()
{
    static const std::vector<ModelProfile> models = MakeModels();
    return models;
}

const ModelProfile& Model(const std::string& key)
{
    for (const ModelProfile& m : Models())
        if (m.key == key)
            return m;
    return Models().front();
}

const std::vector<Behaviour>& Behaviours()
{
    static const std::vector<Behaviour> behaviours = MakeBehaviours();
    return behaviours;
}

const Behaviour& BehaviourOf(const std::string& key)
{
    for (const Behaviour& b : Behaviours())
        if (b.key == key)
            return b;
    return Behaviours().front();
}

} // namespace sim::printer
