// Result, ioctl and event codes, and the enumerations carried in payloads.
// One vocabulary of unsigned 32-bit codes for every deliverable.
#pragma once

#include <cstdint>
#include <new>

// ---- code word bits -------------------------------------------------------
constexpr uint32_t PH_FAILURE_BIT = 0x80000000u;   // every failure result
constexpr uint32_t PH_CLIENT_BIT = 0x40000000u;    // ioctl a client may send
constexpr uint32_t PH_LOCK_BIT = 0x20000000u;      // needs the port lock / lock holders only
constexpr uint32_t PH_INTERNAL_BIT = 0x10000000u;  // daemon and components only
constexpr uint32_t PH_WIDE_BIT = 0x08000000u;      // UCS-2 strings in the payload
constexpr uint32_t PH_FACILITY_MASK = 0x07FF0000u;
constexpr uint32_t PH_NUMBER_MASK = 0x0000FFFFu;

// Handlers compare codes with the wide bit cleared.
constexpr uint32_t PHCode(uint32_t code) { return code & ~PH_WIDE_BIT; }
constexpr bool PHIsWide(uint32_t code) { return (code & PH_WIDE_BIT) != 0; }
constexpr uint32_t PHFacility(uint32_t code) { return (code & PH_FACILITY_MASK) >> 16; }
// A client ioctl is accepted only with bit 30 set and bit 28 clear.
constexpr bool PHIsClientIoctl(uint32_t code)
{
    return (code & (PH_CLIENT_BIT | PH_INTERNAL_BIT)) == PH_CLIENT_BIT;
}
constexpr bool PHFailed(uint32_t result) { return (result & PH_FAILURE_BIT) != 0; }

// ---- facilities ------------------------------------------------------------
enum : uint32_t {
    PH_FACILITY_GENERAL = 0,
    PH_FACILITY_CONNECTION = 1,
    PH_FACILITY_PACKAGE = 2,
    PH_FACILITY_COMMAND = 3,
    PH_FACILITY_ID = 4,
    PH_FACILITY_DATA = 5,
    PH_FACILITY_PORT = 6,
    PH_FACILITY_CONFIG = 7,
};

// ---- results ---------------------------------------------------------------
enum : uint32_t {
    PHR_SUCCESS = 0x00000000u,
    PHR_INVALID_HANDLE = 0x80000001u,
    PHR_INVALID_CONFIGURATION = 0x80000002u,
    PHR_INVALID_PARAMETER = 0x80000003u,
    PHR_NOT_SUPPORTED = 0x80000004u,
    PHR_UNEXPECTED_SYSTEM_ERROR = 0x80000005u,
    PHR_ALLOCATION_ERROR = 0x80000006u,
    PHR_INSUFFICIENT_RESOURCES = 0x80000007u,
    PHR_NO_DATA = 0x80000008u,
    PHR_INVALID_XML = 0x80000009u,
    PHR_EMPTY_LIST = 0x8000000Au,
    PHR_LOCK_REQUIRED = 0x80010000u,
    PHR_COMMUNICATION_ERROR = 0x80010001u,
    PHR_TIMEOUT = 0x80010002u,
    PHR_LOCK_PENDING = 0x80010003u,
    PHR_PERMISSION_ERROR = 0x80010004u,
    PHR_PORT_OPEN_FAILURE = 0x80060000u,
    PHR_PORT_IO_ERROR = 0x80060001u,
    PHR_PORT_POWER_OFF = 0x80060002u,
    PHR_PORT_BUSY = 0x80060003u,
};

// A lock request answered with a failure of the port facility counts as
// queued, not refused.
constexpr bool PHIsPortFacilityFailure(uint32_t result)
{
    return PHFailed(result) && (result & PH_FACILITY_MASK) == 0x00060000u;
}

// ---- ioctls ----------------------------------------------------------------
enum : uint32_t {
    PH_CONNECTION_CONTROL = 0x40010001u,
    PH_CONNECTION_MESSAGE = 0x40010002u,
    PH_CONNECTION_SUSPEND = 0x50010004u,
    PH_CONNECTION_CONFIG_LOCK = 0x50010005u,
    PH_CONNECTION_EXCLUSIVE = 0x60010006u,

    PH_COMMAND_NUL_RECOVER = 0x50030001u,
    PH_COMMAND_WAIT_COMPLETE = 0x60030002u,
    PH_COMMAND_ASYNC = 0x60030003u,
    PH_COMMAND_RECOVER = 0x50030004u,

    PH_ID_STATE = 0x40040002u,
    PH_ID_REALTIME_STATUS = 0x40040005u,
    PH_ID_COMPLETION_WAIT = 0x60040003u,
    PH_ID_COMPLETION_WAIT_INTERNAL = 0x70040003u,

    PH_DATA_LAST_RESPONSE = 0x40050000u,     // family: | event number
    PH_DATA_CANCEL_WAIT = 0x60050001u,
    PH_DATA_ACK_MODE = 0x60050002u,

    PH_PACKAGE_LAST_RESPONSE = 0x40020000u,  // family: | event number

    PH_PORT_POWER = 0x40060001u,
    PH_PORT_DEVICE_RESET = 0x60060004u,
    PH_PORT_FLOW_CONTROL = 0x60060005u,
    PH_PORT_SET_STATUS_INTERVAL = 0x60060006u,
    PH_PORT_SET_PING_PARAM = 0x60060007u,
    PH_PORT_RESET_STATUS = 0x60060008u,
    PH_PORT_CONNECT_STATE = 0x50060009u,
    PH_PORT_WRITE_ENABLE = 0x6006000Au,
    PH_PORT_WRITE_DISABLE = 0x6006000Bu,
    PH_PORT_BOOT_MODE = 0x6006000Cu,
    PH_PORT_IOCTL = 0x6006000Du,
    PH_PORT_SEND_UDP = 0x6006000Eu,
    PH_PORT_DISCONNECT = 0x6006000Fu,
    PH_PORT_FS_MODE_IN = 0x60060010u,

    PH_CONFIG_ENUM_PORTS = 0x40070002u,
    PH_CONFIG_ADD_PORT = 0x60070003u,
    PH_CONFIG_DELETE_PORT = 0x60070004u,
    PH_CONFIG_GET_PROPERTIES = 0x40070005u,
    PH_CONFIG_SET = 0x60070006u,
    PH_CONFIG_GET_UI = 0x40070007u,
    PH_CONFIG_GET_UI_ALL = 0x40070008u,
    PH_CONFIG_GET_DATA_PROPERTY = 0x40070009u,
    PH_CONFIG_GET_NUMBER_PROPERTY = 0x4007000Au,
    PH_CONFIG_GET_STRING_PROPERTY = 0x4007000Bu,
    PH_CONFIG_GET_COMPONENT_UI = 0x4007000Cu,
    PH_CONFIG_SET_DATA_PROPERTY = 0x6007000Du,
    PH_CONFIG_SET_NUMBER_PROPERTY = 0x6007000Eu,
    PH_CONFIG_SET_STRING_PROPERTY = 0x6007000Fu,
    PH_CONFIG_CHANGED = 0x50070010u,
    PH_CONFIG_HAS_LISTENER = 0x50070011u,
    PH_CONFIG_NOTIFY = 0x50070012u,
    PH_CONFIG_DELETE_PROPERTY = 0x60070013u,
};

// ---- events ----------------------------------------------------------------
enum : uint32_t {
    PHE_CONNECTION_CONTROL = 0x00010001u,
    PHE_CONNECTION_MESSAGE = 0x00010002u,
    PHE_CONNECTION_STATE = 0x00010003u,
    PHE_CONNECTION_EXCLUSIVE = 0x20010006u,

    PHE_COMMAND_ASYNC = 0x20030001u,

    PHE_ID_MODEL_NAME = 0x00040001u,
    PHE_ID_STATE = 0x00040002u,
    PHE_ID_REALTIME_STATUS = 0x00040005u,
    PHE_ID_COMPLETION = 0x20040003u,
    PHE_ID_COMPLETION_FAILED = 0x20040004u,
    PHE_ID_COMPLETION_INTERNAL = 0x30040003u,
    PHE_ID_COMPLETION_FAILED_INTERNAL = 0x30040004u,

    PHE_DATA = 0x00050000u,      // family: | response number
    PHE_PACKAGE = 0x00020000u,   // family: | response number

    PHE_DATA_ASB = 0x00050001u,
    PHE_DATA_ASB_INK = 0x00050002u,
    PHE_DATA_ASB_EXTENDED = 0x00050003u,
    PHE_DATA_BATTERY = 0x00050005u,
    PHE_DATA_ASB_RAW = 0x00050101u,
    PHE_DATA_ASB_INK_RAW = 0x00050102u,
    PHE_DATA_ASB_EXTENDED_RAW = 0x00050103u,
    PHE_DATA_BATTERY_RAW = 0x00050105u,
    PHE_DATA_DLE_EOT = 0x00050007u,
    PHE_DATA_INFO_BYTE = 0x00050011u,
    PHE_DATA_INFO_DATA = 0x00050012u,
    PHE_DATA_INFO_STRING = 0x00050013u,
    PHE_DATA_POWER_OFF = 0x00050014u,
    PHE_DATA_POWER_OFF_CANCEL = 0x00050015u,
    PHE_DATA_PROCESS_ID = 0x00050016u,
    PHE_DATA_REALTIME_INFO = 0x00050017u,
    PHE_DATA_REALTIME_INFO_STRING = 0x00050018u,
    PHE_DATA_NVM_BLUETOOTH_STRING = 0x0005006Au,
    PHE_DATA_NVM_LABEL_LAYOUT = 0x0005006Bu,
    PHE_DATA_BOOT_MODE = 0x000500A8u,
    PHE_DATA_UNKNOWN_BYTE = 0x000501FCu,
    PHE_DATA_UNPARSED = 0x000501FDu,
    PHE_DATA_ANY_STATUS = 0x000501FEu,
    PHE_DATA_ANY = 0x000501FFu,

    PHE_PORT_POWER = 0x00060001u,
    PHE_PORT_DATA = 0x00060002u,
    PHE_PORT_ERROR = 0x00060003u,
    PHE_PORT_CONNECT_STATE = 0x10060009u,

    PHE_CONFIG_NOTIFY = 0x00070001u,
};

// ---- enumerations carried in payloads --------------------------------------
enum : uint32_t {
    PH_POWER_ON = 0,
    PH_POWER_OFFLINE = 1,
    PH_POWER_OFF = 2,
    PH_POWER_OFF_OFFLINE = 3,
    PH_POWER_UNKNOWN = 0xFFFFFFFFu,
};

enum : uint32_t {
    PH_CONNECTION_LOCK = 1,
    PH_CONNECTION_UNLOCK = 2,
    PH_CONNECTION_LOCK_SHARED = 0x10000001u,
};

enum : uint32_t {
    PH_LOCK_STATE_OWNED = 1,
    PH_LOCK_STATE_TAKEN = 2,
    PH_LOCK_STATE_FREE = 3,
};

enum : uint32_t {
    PH_CONNECTION_STATE_CONNECTED = 1,
    PH_CONNECTION_STATE_DISCONNECTED = 2,
};

enum : uint32_t {
    PH_SUSPEND = 1,
    PH_RESUME = 2,
};

enum : uint32_t {
    PH_FLOW_CONTROL_NORMAL = 1,
    PH_FLOW_CONTROL_FORCE = 2,
};

enum : uint32_t {
    PH_ID_STATE_IDENTIFIED = 1,
    PH_ID_STATE_INITIALIZING = 3,
    PH_ID_STATE_ONLINE_WAIT = 4,
    PH_ID_STATE_DETACHED = 5,
    PH_ID_STATE_SUSPENDED = 6,
    PH_ID_STATE_BOOT_MODE = 7,
};

// Device classes of port names and stacks.
#define PH_CLASS_PRINTER "KZ"
#define PH_CLASS_DISPLAY "WY"
#define PH_CLASS_THIRD "JX"

// The name of a result for log lines ("PHR_SUCCESS"), or null when the value
// has no name; log lines print unnamed results as "%08x".
const char* PHResultName(uint32_t result);

// Runs the body of an interface entry: no exception leaves it. A failed
// allocation answers PHR_ALLOCATION_ERROR, anything else
// PHR_UNEXPECTED_SYSTEM_ERROR.
template <class F>
uint32_t PHGuard(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PHR_ALLOCATION_ERROR;
    } catch (...) {
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
}
