/*
 * Constant data that ties printer models to the settings to read from them, and answer codes to
 * the property keys they are stored under. A model row is picked by number and name, and may point
 * at one of the zero-ended read lists; a code from such a list can be turned into a key by running
 * KeyOf over s_InfoGSBracketE. The other key tables serve other kinds of answer, so one index can
 * mean different things in different tables. The model tables are bounded by a count, the key
 * tables by a row with a null key. Nothing here changes at run time, so threads can read it
 * without a lock.
 */
#include "Models.h"

namespace KZDeviceId {

namespace {

// Setting read lists (low byte: function, high byte: parameter).
const uint16_t kList1[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0};
// A code packs the parameter above the function: 0x7606 is function 0x06 with parameter 0x76. The
// closing 0 is the sole end mark, since the array's length is lost once a row holds it as a
// pointer. This is kList1 plus four codes of function 6.
const uint16_t kList2[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0106, 0x0206, 0x0506, 0x7606, 0};
// Of the eight memory switches this names 1, 2 and 8, so code that walks a list cannot assume that
// switches come as a full run.
const uint16_t kList3[] = {0x0104, 0x0204, 0x0804, 0x0306, 0x010C, 0x020C, 0x030C, 0x040C, 0};
// Holds everything in kList3 and adds switches 3 to 7. Number 71 needs both: the KZ-N8600 row
// takes kList3 and the KZ-N8700 row takes this one.
const uint16_t kList4[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0306, 0x010C, 0x020C, 0x030C, 0x040C, 0};
// The two codes of function 0x32 at the front each match eight rows of s_InfoGSBracketE, so one
// code here stands for eight properties, not one.
const uint16_t kList5[] = {0x4032, 0x5032, 0x0104, 0x0204, 0x0804, 0x0106, 0x0206, 0x0506, 0x0606, 0x6106, 0x7406, 0x7506, 0x7606, 0x010C, 0x020C, 0x030C, 0x040C, 0};
// kList5 plus 0x0704. The two KZ-F73 rows differ by number: 64 takes kList5 and 77 takes this.
const uint16_t kList6[] = {0x4032, 0x5032, 0x0104, 0x0204, 0x0704, 0x0804, 0x0106, 0x0206, 0x0506, 0x0606, 0x6106, 0x7406, 0x7506, 0x7606, 0x010C, 0x020C, 0x030C, 0x040C, 0};
// For KZ-G29 with number 74. Number 105 takes kList8, which leaves out 0x0306 and adds 0x7506,
// 0x7606 and 0x7706, so neither list contains the other.
const uint16_t kList7[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0306, 0x0506, 0x7406, 0x010C, 0x020C, 0};
const uint16_t kList8[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0506, 0x7406, 0x7506, 0x7606, 0x7706, 0x010C, 0x020C, 0};
// Mind the byte order in the last two codes: 0x0110 is function 0x10 with parameter 0x01, and
// 0x2010 is function 0x10 with parameter 0x20.
const uint16_t kList9[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0306, 0x0506, 0x0606, 0x0806, 0x0906, 0x0B06, 0x6406, 0x6F06, 0x7006, 0x7706, 0x7806, 0x7906, 0x7A06, 0x7B06, 0x7C06, 0x7D06, 0x7E06, 0x010C, 0x020C, 0x030C, 0x040C, 0x0110, 0x2010, 0};
// No memory switches at all. Rows of different numbers share this array (KZ-R54 with 104, KZ-R17
// with 32), so an edit for one model changes the other too.
const uint16_t kList10[] = {0x0506, 0x0606, 0x6106, 0x010C, 0};
const uint16_t kList11[] = {0x0104, 0x0204, 0x0804, 0x0106, 0x0206, 0x0306, 0x0506, 0x0606, 0x6106, 0x7406, 0x7606, 0x010C, 0x020C, 0x030C, 0x040C, 0};
// 0x7F06 has no row in s_InfoGSBracketE, so KeyOf returns null for it there. A code's presence in
// a list does not promise a property key.
const uint16_t kList12[] = {0x0104, 0x0704, 0x0804, 0x7406, 0x7E06, 0x7F06, 0x010C, 0x020C, 0};
// Goes past the eight switches that have keys: KeyOf over s_InfoGSBracketE returns null for 0x0904
// and 0x0A04.
const uint16_t kList13[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0904, 0x0A04, 0x0306, 0x010C, 0x020C, 0x030C, 0x040C, 0};
const uint16_t kList14[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0106, 0x0206, 0};
const uint16_t kList15[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0806, 0x0906, 0x7806, 0x010C, 0};
// kList12 with switches 2 to 6 added; KZ-V208 and KZ-V208II share number 97 and are told apart by
// name.
const uint16_t kList16[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x7406, 0x7E06, 0x7F06, 0x010C, 0x020C, 0};
// kList10 plus 0x7406 and 0x7606.
const uint16_t kList17[] = {0x0506, 0x0606, 0x6106, 0x7406, 0x7606, 0x010C, 0};
const uint16_t kList18[] = {0x0306, 0x0506, 0x0606, 0x0706, 0x0806, 0x0906, 0x0A06, 0x6106, 0x6406, 0x6506, 0x6606, 0x6706, 0x6806, 0x6906, 0x6F06, 0x7006, 0x7406, 0x7606, 0x010C, 0x0110, 0x2010, 0};

} // namespace

// Neither number nor name is enough alone. Number 32 covers KZ-R17 and three KZ-R41 models, whose
// lists are kList10, none, kList17 and kList18, while the name KZ-F73 occurs with 64 and 77. The
// pair is unique in this table, and a new row should keep it so. A null list pointer means there
// is no array, not an empty one, so test it before looking for the closing 0.
const _MODEL_ROW s_SupportPrinters[] = {
    {"QB-R400II", 7, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList15, 0x10018},
    {"QB-R400II", 39, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList15, 0x10018},
    {"KZ-D700", 69, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x20019},
    {"KZ-W4100II", 15, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-W4300", 41, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x10},
    {"KZ-W4500II", 36, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList2, 0x12},
    {"KZ-W4500III", 36, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList2, 0x12},
    {"KZ-N3100", 43, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList3, 0x9},
    {"KZ-N3200", 43, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList3, 0x9},
    {"KZ-N8100", 67, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList4, 0x1B},
    {"KZ-N8200", 67, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList4, 0x1B},
    {"KZ-N8600", 71, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList3, 0x9},
    {"KZ-N8700", 71, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList4, 0x9},
    {"KZ-F73", 64, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList5, 0x18},
    {"KZ-F73", 77, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList6, 0x18},
    {"KZ-G29", 74, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList7, 0x14},
    {"KZ-G29", 105, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "22222221"}, kList8, 0x14},
    {"KZ-R32", 99, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList9, 0x10},
    {"KZ-R54", 104, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList10, 0x10},
    {"KZ-R17", 32, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList10, 0x10},
    {"KZ-R17", 110, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x10},
    {"KZ-R41III", 32, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x10},
    {"KZ-R41IV", 32, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList17, 0x10},
    {"KZ-R41V", 32, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList18, 0x110},
    {"KZ-R63", 46, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList11, 0x18},
    {"KZ-V208", 97, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList12, 0x0},
    {"KZ-V208II", 97, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList16, 0x0},
    {"KZ-V305", 13, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList13, 0x0},
    {"KZ-V318", 42, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V813", 37, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList14, 0x12},
};
// Computed here because sizeof needs the complete array type. The table has no end row, so this
// count is its bound, and it follows when rows are added: 30 rows now give 30.
const uint32_t s_SupportPrintersCount = sizeof(s_SupportPrinters) / sizeof(s_SupportPrinters[0]);

// Rows for a number without an exact model name. Number 9 occurs twice, and the third column
// separates the two: "ECC" for QB/HV, null for KZ-V936. Where models of one number have different
// lists, the row here takes one whose codes they all share: 71 gets kList3, not the longer kList4,
// 97 gets kList12, not kList16, and 32 gets none. Keep to that when adding a model, or a device
// may be asked for a setting its own list omits.
const _MODEL_ROW s_SupportNoNamePrinters[] = {
    {"QB/HV", 4, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList1, 0x10018},
    {"QB/HV", 7, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList1, 0x10018},
    {"QB/HV", 8, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList1, 0x10018},
    {"QB/HV", 9, "ECC", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList1, 0x10018},
    {"QB/HV", 39, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList1, 0x10018},
    {"KZ-F25II", 11, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-R516", 14, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V527", 2, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V609", 10, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V742", 33, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V936", 9, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-D700 Series", 69, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x20019},
    {"KZ-W4100 Series", 15, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-W4300 Series", 41, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x10},
    {"KZ-W4500 Series", 36, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList2, 0x12},
    {"KZ-N3100 Series", 43, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList3, 0x9},
    {"KZ-N8100 Series", 67, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList4, 0x1B},
    {"KZ-N8600 Series", 71, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList3, 0x9},
    {"KZ-F73 Series", 64, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList5, 0x18},
    {"KZ-F73 Series", 77, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList6, 0x18},
    {"KZ-G29 Series", 74, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList7, 0x14},
    {"KZ-G29 Series", 105, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "22222221"}, kList8, 0x14},
    {"KZ-R32 Series", 99, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList9, 0x10},
    {"KZ-R54 Series", 104, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList10, 0x10},
    {"KZ-R41 Series", 32, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x10},
    {"KZ-R63 Series", 46, nullptr, {"22222122", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList11, 0x18},
    {"KZ-V208 Series", 97, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList12, 0x0},
    {"KZ-V305 Series", 13, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList13, 0x0},
    {"KZ-V318 Series", 42, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr, 0x0},
    {"KZ-V813 Series", 37, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, kList14, 0x12},
};
// Separate from s_SupportPrintersCount even though both are 30 at present; each bound belongs to
// its own table.
const uint32_t s_SupportNoNamePrintersCount = sizeof(s_SupportNoNamePrinters) / sizeof(s_SupportNoNamePrinters[0]);

// Index 0 is a real entry here, so the end must be recognized by the null key. A loop that stopped
// at index 0 would find this table empty.
const _ID_TYPE s_InfoByteTypes[] = {
    {0, "/Id.DeviceID"}, {20, "/Id.TypeID"}, {21, "/Id.FirmwareVersionID"}, {22, "/Id.CustomID"}, {0, nullptr},
};

// Index 0 is in use here as well, for the model name, while the same index in s_InfoByteTypes
// means the device ID. The caller has to know the kind of answer before choosing a table.
const _ID_TYPE s_InfoStringTypes[] = {
    {0, "/Id.ModelName"},          {10, "/Id.FirmwareVersion"},       {11, "/Id.Manufacturer"},
    {12, "/Id.SerialNumber"},      {13, "/Id.FontInformation"},       {14, "/Id.DeviceSpecific.111"},
    {15, "/Id.DeviceSpecific.112"}, {16, "/Id.DeviceSpecific.113"},   {0, nullptr},
};

// Reuses indexes 20 to 22 of s_InfoByteTypes with other keys: 20 is the firmware series code here
// but the type ID there. Merging the tables would let the first match hide the second.
const _ID_TYPE s_InfoDataTypes[] = {
    {20, "/Id.FirmwareSeriesCode"}, {21, "/Id.TypeInformation"}, {22, "/Id.InkCartridgeInformation"}, {0, nullptr},
};

// Several keys also occur in the other tables, so two kinds of answer can fill one property:
// "/Id.SerialNumber" is 0x44 here and 12 in s_InfoStringTypes. The name is an exception, with
// "/Id.DeviceName" here and "/Id.ModelName" there. Order is free, as 0x23 at the end shows,
// because the search is linear.
const _ID_TYPE s_RealTimeInfoTypes[] = {
    {0x31, "/Id.DeviceID"},     {0x32, "/Id.TypeID"},       {0x41, "/Id.FirmwareVersion"},
    {0x43, "/Id.DeviceName"},   {0x44, "/Id.SerialNumber"}, {0x45, "/Id.FontInformation"},
    {0x70, "/Id.DeviceSpecific.112"}, {0x23, "/Id.CustomValue.Column.Mode"}, {0, nullptr},
};

// Indexes use the packing of the read lists, so a list code can be looked up unchanged. 0x4032 and
// 0x5032 fill eight rows apiece, and KeyOf yields just the first, ending in ".sa"; reaching ".sb"
// to ".sh" takes a walk over the rows. The Bluetooth codes of function 0x0E are in none of the
// read lists above.
const _ID_TYPE s_InfoGSBracketE[] = {
    {0x0104, "/Id.MemorySwitch.1"},
    {0x0204, "/Id.MemorySwitch.2"},
    {0x0304, "/Id.MemorySwitch.3"},
    {0x0404, "/Id.MemorySwitch.4"},
    {0x0504, "/Id.MemorySwitch.5"},
    {0x0604, "/Id.MemorySwitch.6"},
    {0x0704, "/Id.MemorySwitch.7"},
    {0x0804, "/Id.MemorySwitch.8"},
    {0x0106, "/Id.CustomValue.NVRam.User"},
    {0x0206, "/Id.CustomValue.NVRam.Image"},
    {0x0306, "/Id.CustomValue.Roll.Width"},
    {0x0406, "/Id.CustomValue.Roll.Control"},
    {0x0506, "/Id.CustomValue.Roll.Density"},
    {0x0606, "/Id.CustomValue.Roll.Speed"},
    {0x0706, "/Id.CustomValue.Thai.Pass"},
    {0x0806, "/Id.CustomValue.Code.Page"},
    {0x0906, "/Id.CustomValue.Character.Set"},
    {0x0A06, "/Id.CustomValue.UIB.Selection"},
    {0x0B06, "/Id.CustomValue.Column.Mode"},
    {0x6106, "/Id.CustomValue.Energization"},
    {0x6406, "/Id.CustomValue.Auto.Cut"},
    {0x6506, "/Id.CustomValue.Reduce.Top"},
    {0x6606, "/Id.CustomValue.Reduce.Bottom"},
    {0x6706, "/Id.CustomValue.Reduce.Spacing"},
    {0x6806, "/Id.CustomValue.Reduce.Lines"},
    {0x6906, "/Id.CustomValue.Reduce.Barcode"},
    {0x6F06, "/Id.CustomValue.Flexible.FontA"},
    {0x7006, "/Id.CustomValue.Flexible.FontB"},
    {0x7106, "/Id.CustomValue.Flexible.FontC"},
    {0x7206, "/Id.CustomValue.Flexible.FontD"},
    {0x7306, "/Id.CustomValue.Flexible.FontE"},
    {0x7406, "/Id.CustomValue.Paper.Color"},
    {0x7506, "/Id.CustomValue.Paper.Width"},
    {0x7606, "/Id.CustomValue.Black.Level"},
    {0x7706, "/Id.CustomValue.Buzzer.Function"},
    {0x7806, "/Id.CustomValue.Buzzer.Error.Count"},
    {0x7906, "/Id.CustomValue.Buzzer.Cut.Pattern"},
    {0x7A06, "/Id.CustomValue.Buzzer.Cut.Count"},
    {0x7B06, "/Id.CustomValue.Buzzer.Cmd1.Pattern"},
    {0x7C06, "/Id.CustomValue.Buzzer.Cmd1.Count"},
    {0x7D06, "/Id.CustomValue.Buzzer.Cmd2.Pattern"},
    {0x7E06, "/Id.CustomValue.Buzzer.Cmd3.Count"},
    {0x010C, "/Id.Serial.Baud.Rate"},
    {0x020C, "/Id.Serial.Parity"},
    {0x030C, "/Id.Serial.Flow.Control"},
    {0x040C, "/Id.Serial.Data.Size"},
    {0x300E, "/Id.Bluetooth.Address"},
    {0x310E, "/Id.Bluetooth.Pass.Key"},
    {0x410E, "/Id.Bluetooth.Device.Name"},
    {0x0110, "/Id.USB.Class"},
    {0x2010, "/Id.USB.IEEE1284.ID"},
    {0x4032, "/Id.Label.Layout.mm.sa"},
    {0x4032, "/Id.Label.Layout.mm.sb"},
    {0x4032, "/Id.Label.Layout.mm.sc"},
    {0x4032, "/Id.Label.Layout.mm.sd"},
    {0x4032, "/Id.Label.Layout.mm.se"},
    {0x4032, "/Id.Label.Layout.mm.sf"},
    {0x4032, "/Id.Label.Layout.mm.sg"},
    {0x4032, "/Id.Label.Layout.mm.sh"},
    {0x5032, "/Id.Label.Layout.dot.sa"},
    {0x5032, "/Id.Label.Layout.dot.sb"},
    {0x5032, "/Id.Label.Layout.dot.sc"},
    {0x5032, "/Id.Label.Layout.dot.sd"},
    {0x5032, "/Id.Label.Layout.dot.se"},
    {0x5032, "/Id.Label.Layout.dot.sf"},
    {0x5032, "/Id.Label.Layout.dot.sg"},
    {0x5032, "/Id.Label.Layout.dot.sh"},
    {0, nullptr},
};

// Returns the key of the first row with this index, or null when there is none. The table must be
// non-null and end in a null-key row, as no length is passed. The result points to a string
// literal, so it stays valid and must not be freed. Check it for null before adding it to a port
// name, since appending a null char pointer to a std::string is undefined.
const char* KeyOf(const _ID_TYPE* table, uint32_t index)
{
    // The key is tested before the index, so the end row's 0 is not taken for a match: index 0
    // finds "/Id.DeviceID" in s_InfoByteTypes but gives null for s_RealTimeInfoTypes.
    for (const _ID_TYPE* row = table; row->key != nullptr; ++row)
        if (row->index == index)
            return row->key;
    // Reached for an unlisted index: 23 in s_InfoByteTypes passes 0, 20, 21 and 22, then stops at
    // the end row.
    return nullptr;
}

} // namespace KZDeviceId
