// What the identification layer knows about printer models: the model
// tables, the setting read lists, and the property keys of the answers.
#pragma once

#include <cstdint>

namespace KZDeviceId {

enum ModelFlag : uint32_t {
    kInkStatus = 0x1,
    kExtendedStatus = 0x2,
    kOfflineResponse = 0x8,
    kProcessIdCompletion = 0x10,
    kNoStatusEnabling = 0x100,
    kPresenterStatus = 0x10000,
    kLeverRecovery = 0x20000,
};

struct _MODEL_ROW {
    const char* name;
    uint32_t deviceId;
    const char* firmware;              // only in the table of models without a name
    const char* switches[8];           // targets of memory switches 1..8, null: none
    const uint16_t* readList;          // zero-terminated setting codes, null: none
    uint32_t flags;
};

extern const _MODEL_ROW s_SupportPrinters[];
extern const _MODEL_ROW s_SupportNoNamePrinters[];
extern const uint32_t s_SupportPrintersCount;
extern const uint32_t s_SupportNoNamePrintersCount;

struct _ID_TYPE {
    uint32_t index;  // answer index, type character or setting code
    const char* key;
};

extern const _ID_TYPE s_InfoByteTypes[];
extern const _ID_TYPE s_InfoStringTypes[];
extern const _ID_TYPE s_InfoDataTypes[];
extern const _ID_TYPE s_RealTimeInfoTypes[];  // rows 0..6 answer RealTimeInfo 0..6
extern const _ID_TYPE s_InfoGSBracketE[];
// Each ends with a row whose key is null.

// The key of the first row with index, or null.
const char* KeyOf(const _ID_TYPE* table, uint32_t index);

} // namespace KZDeviceId
