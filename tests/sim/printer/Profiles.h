// What a simulated printer is (its model: names, ids, settings, which
// requests it knows) and how it behaves (ready, offline, silent, slow, ...),
// and the tables that turn its conditions into status bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::printer {

// Conditions of the printer; several may hold at once.
enum Condition : uint32_t {
    kOffline = 1u << 0,               // offline for another reason (operator, mechanism)
    kCoverOpen = 1u << 1,
    kPaperOut = 1u << 2,
    kPaperNearEnd = 1u << 3,          // a warning: the printer stays ready
    kDrawerOpen = 1u << 4,
    kFeeding = 1u << 5,               // paper fed by the feed button
    kMechanicalError = 1u << 6,
    kAutocutterError = 1u << 7,
    kUnrecoverableError = 1u << 8,
    kAutoRecoverableError = 1u << 9,
    kInkNearEnd = 1u << 10,           // a warning
    kInkEnd = 1u << 11,
};
constexpr uint32_t kErrors = kMechanicalError | kAutocutterError | kUnrecoverableError | kAutoRecoverableError;
// Conditions under which the printer is offline: it answers real-time
// requests only and keeps everything else until it is ready again.
constexpr uint32_t kNotReady = kOffline | kCoverOpen | kPaperOut | kFeeding | kErrors | kInkEnd;

// The status reports built from the conditions.
enum class Report : uint8_t {
    Printer,      // DLE EOT 1
    OfflineCause, // DLE EOT 2
    ErrorCause,   // DLE EOT 3
    PaperSensor,  // DLE EOT 4
    Asb0, Asb1, Asb2, Asb3,  // the four bytes of the automatic status
    Ink0, Ink1,   // the two bytes of the ink automatic status
    PaperByte,    // GS r 1
    DrawerByte,   // GS r 2
};

// One bit of a report: set while any of the conditions holds.
struct StatusBit {
    uint32_t when;
    Report report;
    uint8_t bit;
};

// The value of a report with no condition set (the fixed bits).
uint8_t ReportBase(Report report);
// The value of a report under the conditions.
uint8_t ReportValue(Report report, uint32_t conditions);

// A setting the printer answers to a setting read (GS ( E), by its code
// (low byte: function, high byte: parameter). Memory switches (function 4)
// live in ModelProfile::memorySwitches instead.
struct Setting {
    uint16_t code;
    std::string value;  // decimal number, text, or for label layouts eight numbers separated by ","
};

struct ModelProfile {
    std::string key;            // short name of the profile ("W", "N", ...)
    // GS I one-byte answers; -1: the printer does not answer that query.
    int modelId = -1;           // GS I 1
    int typeId = -1;            // GS I 2
    int firmwareVersionId = -1; // GS I 3
    int customId = -1;          // GS I 4
    // GS I text answers; empty: not answered (a printer without a model name
    // does not answer GS I "C").
    std::string modelName;      // "C"
    std::string firmwareVersion;// "A"
    std::string manufacturer;   // "B"
    std::string serialNumber;   // "D"
    std::string fontInformation;// "E"
    std::string specific111, specific112, specific113;  // "o", "p", "q"
    // GS I data answers (0x20, 0x21, 0x22); empty: not answered.
    std::string firmwareSeriesCode, typeInformation, inkCartridgeInformation;
    // Real-time device name (DLE DC4 18 type "C"); the printer answers
    // real-time information only when realTimeInfo is set.
    std::string deviceName;
    bool realTimeInfo = false;
    // Real-time status requests answered: bit j for the j-th of the 13
    // requests DLE EOT 1..6, 0 1, 0 2, 7 1, 7 2, 8 1, 8 2, 8 3.
    uint16_t dleEot = 0x000F;
    // Status requests DLE DC4 7 k answered: bit k-1.
    uint8_t statusRequests = 0x01;
    // Answers DLE DC4 20 with an automatic status (also while not ready).
    bool answersWhileNotReady = false;
    std::string batteryLevel = "30";  // the text of the battery status
    std::array<std::string, 8> memorySwitches{"00000000", "00000000", "00000000", "00000000",
                                              "00000000", "00000000", "00000000", "00000000"};
    std::vector<Setting> settings;
};

// The model profiles; Model() of an unknown key gives the first one ("W").
const std::vector<ModelProfile>& Models();
const ModelProfile& Model(const std::string& key);

struct Behaviour {
    std::string key;
    uint32_t conditions = 0;   // held from the start
    bool silent = false;       // answers nothing (still takes and prints what it gets)
    int powerOffForMs = -1;    // >= 0: starts switched off and comes back after that long
    int replyDelayMs = 0;      // every answer leaves that much later
    int operatorMs = 0;        // how long an operator needs for a slip (< 0: until OperatorDone)
    bool bootMode = false;     // answers GS I with the boot-mode reply only
};

// The behaviour profiles: "normal", "silent", "offline", "paper-out",
// "cover-open", "power-off", "slow", "operator", "boot-mode"; an unknown key
// gives "normal".
const std::vector<Behaviour>& Behaviours();
const Behaviour& BehaviourOf(const std::string& key);

} // namespace sim::printer
