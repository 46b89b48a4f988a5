/* Result, ioctl and event codes of the Veltra port service, and the values
 * carried in their payloads: unsigned 32-bit words, one table for every
 * deliverable and for applications. Plain C, valid as C++: applications get
 * it through Veltra.h, the service's own code through PHCodes.h, which adds
 * the predicates on code words.
 *
 * Bit 31 marks a failure result. An ioctl a client may send has bit 30 set
 * and bit 28 (internal) clear; bit 29 asks for the port lock (on an event:
 * only lock holders receive it); bit 27 selects UCS-2 strings in the
 * payload, and handlers compare codes with it cleared. Bits 16 to 26 hold
 * the facility. */
#ifndef VELTRA_CODES_H
#define VELTRA_CODES_H

/* ---- code word bits ---- */
#define PH_FAILURE_BIT 0x80000000u               /* every failure result */
#define PH_CLIENT_BIT 0x40000000u                /* ioctl a client may send */
#define PH_LOCK_BIT 0x20000000u                  /* needs the port lock / lock holders only */
#define PH_INTERNAL_BIT 0x10000000u              /* daemon and components only */
#define PH_WIDE_BIT 0x08000000u                  /* UCS-2 strings in the payload */
#define PH_FACILITY_MASK 0x07FF0000u
#define PH_NUMBER_MASK 0x0000FFFFu

/* ---- facilities ---- */
#define PH_FACILITY_GENERAL 0u
#define PH_FACILITY_CONNECTION 1u
#define PH_FACILITY_PACKAGE 2u
#define PH_FACILITY_COMMAND 3u
#define PH_FACILITY_ID 4u
#define PH_FACILITY_DATA 5u
#define PH_FACILITY_PORT 6u
#define PH_FACILITY_CONFIG 7u

/* ---- results ---- */
#define PHR_SUCCESS 0x00000000u
#define PHR_INVALID_HANDLE 0x80000001u
#define PHR_INVALID_CONFIGURATION 0x80000002u
#define PHR_INVALID_PARAMETER 0x80000003u
#define PHR_NOT_SUPPORTED 0x80000004u
#define PHR_UNEXPECTED_SYSTEM_ERROR 0x80000005u
#define PHR_ALLOCATION_ERROR 0x80000006u
#define PHR_INSUFFICIENT_RESOURCES 0x80000007u
#define PHR_NO_DATA 0x80000008u
#define PHR_INVALID_XML 0x80000009u
#define PHR_EMPTY_LIST 0x8000000Au
#define PHR_LOCK_REQUIRED 0x80010000u
#define PHR_COMMUNICATION_ERROR 0x80010001u
#define PHR_TIMEOUT 0x80010002u
#define PHR_LOCK_PENDING 0x80010003u
#define PHR_PERMISSION_ERROR 0x80010004u
#define PHR_PORT_OPEN_FAILURE 0x80060000u
#define PHR_PORT_IO_ERROR 0x80060001u
#define PHR_PORT_POWER_OFF 0x80060002u
#define PHR_PORT_BUSY 0x80060003u

/* ---- ioctls ---- */
#define PH_CONNECTION_CONTROL 0x40010001u
#define PH_CONNECTION_MESSAGE 0x40010002u
#define PH_CONNECTION_SUSPEND 0x50010004u
#define PH_CONNECTION_CONFIG_LOCK 0x50010005u
#define PH_CONNECTION_EXCLUSIVE 0x60010006u

#define PH_COMMAND_NUL_RECOVER 0x50030001u
#define PH_COMMAND_WAIT_COMPLETE 0x60030002u
#define PH_COMMAND_ASYNC 0x60030003u
#define PH_COMMAND_RECOVER 0x50030004u

#define PH_ID_STATE 0x40040002u
#define PH_ID_REALTIME_STATUS 0x40040005u
#define PH_ID_COMPLETION_WAIT 0x60040003u
#define PH_ID_COMPLETION_WAIT_INTERNAL 0x70040003u

#define PH_DATA_LAST_RESPONSE 0x40050000u        /* family: | event number */
#define PH_DATA_CANCEL_WAIT 0x60050001u
#define PH_DATA_ACK_MODE 0x60050002u

#define PH_PACKAGE_LAST_RESPONSE 0x40020000u     /* family: | event number */

#define PH_PORT_POWER 0x40060001u
#define PH_PORT_DEVICE_RESET 0x60060004u
#define PH_PORT_FLOW_CONTROL 0x60060005u
#define PH_PORT_SET_STATUS_INTERVAL 0x60060006u
#define PH_PORT_SET_PING_PARAM 0x60060007u
#define PH_PORT_RESET_STATUS 0x60060008u
#define PH_PORT_CONNECT_STATE 0x50060009u
#define PH_PORT_WRITE_ENABLE 0x6006000Au
#define PH_PORT_WRITE_DISABLE 0x6006000Bu
#define PH_PORT_BOOT_MODE 0x6006000Cu
#define PH_PORT_IOCTL 0x6006000Du
#define PH_PORT_SEND_UDP 0x6006000Eu
#define PH_PORT_DISCONNECT 0x6006000Fu
#define PH_PORT_FS_MODE_IN 0x60060010u

#define PH_CONFIG_ENUM_PORTS 0x40070002u
#define PH_CONFIG_ADD_PORT 0x60070003u
#define PH_CONFIG_DELETE_PORT 0x60070004u
#define PH_CONFIG_GET_PROPERTIES 0x40070005u
#define PH_CONFIG_SET 0x60070006u
#define PH_CONFIG_GET_UI 0x40070007u
#define PH_CONFIG_GET_UI_ALL 0x40070008u
#define PH_CONFIG_GET_DATA_PROPERTY 0x40070009u
#define PH_CONFIG_GET_NUMBER_PROPERTY 0x4007000Au
#define PH_CONFIG_GET_STRING_PROPERTY 0x4007000Bu
#define PH_CONFIG_GET_COMPONENT_UI 0x4007000Cu
#define PH_CONFIG_SET_DATA_PROPERTY 0x6007000Du
#define PH_CONFIG_SET_NUMBER_PROPERTY 0x6007000Eu
#define PH_CONFIG_SET_STRING_PROPERTY 0x6007000Fu
#define PH_CONFIG_CHANGED 0x50070010u
#define PH_CONFIG_HAS_LISTENER 0x50070011u
#define PH_CONFIG_NOTIFY 0x50070012u
#define PH_CONFIG_DELETE_PROPERTY 0x60070013u

/* ---- events ---- */
#define PHE_CONNECTION_CONTROL 0x00010001u
#define PHE_CONNECTION_MESSAGE 0x00010002u
#define PHE_CONNECTION_STATE 0x00010003u
#define PHE_CONNECTION_EXCLUSIVE 0x20010006u

#define PHE_COMMAND_ASYNC 0x20030001u

#define PHE_ID_MODEL_NAME 0x00040001u
#define PHE_ID_STATE 0x00040002u
#define PHE_ID_REALTIME_STATUS 0x00040005u
#define PHE_ID_COMPLETION 0x20040003u
#define PHE_ID_COMPLETION_FAILED 0x20040004u
#define PHE_ID_COMPLETION_INTERNAL 0x30040003u
#define PHE_ID_COMPLETION_FAILED_INTERNAL 0x30040004u

#define PHE_DATA 0x00050000u                     /* family: | response number */
#define PHE_PACKAGE 0x00020000u                  /* family: | response number */
#define PHE_PACKAGE_IMAGE 0x0002004Au            /* an image: 46-byte header, then the data */

#define PHE_DATA_ASB 0x00050001u
#define PHE_DATA_ASB_INK 0x00050002u
#define PHE_DATA_ASB_EXTENDED 0x00050003u
#define PHE_DATA_BATTERY 0x00050005u
#define PHE_DATA_ASB_RAW 0x00050101u
#define PHE_DATA_ASB_INK_RAW 0x00050102u
#define PHE_DATA_ASB_EXTENDED_RAW 0x00050103u
#define PHE_DATA_BATTERY_RAW 0x00050105u
#define PHE_DATA_DLE_EOT 0x00050007u
#define PHE_DATA_INFO_BYTE 0x00050011u
#define PHE_DATA_INFO_DATA 0x00050012u
#define PHE_DATA_INFO_STRING 0x00050013u
#define PHE_DATA_POWER_OFF 0x00050014u
#define PHE_DATA_POWER_OFF_CANCEL 0x00050015u
#define PHE_DATA_PROCESS_ID 0x00050016u
#define PHE_DATA_REALTIME_INFO 0x00050017u
#define PHE_DATA_REALTIME_INFO_STRING 0x00050018u
#define PHE_DATA_NVM_BLUETOOTH_STRING 0x0005006Au
#define PHE_DATA_NVM_LABEL_LAYOUT 0x0005006Bu
#define PHE_DATA_BOOT_MODE 0x000500A8u
#define PHE_DATA_UNKNOWN_BYTE 0x000501FCu
#define PHE_DATA_UNPARSED 0x000501FDu
#define PHE_DATA_ANY_STATUS 0x000501FEu
#define PHE_DATA_ANY 0x000501FFu

#define PHE_PORT_POWER 0x00060001u
#define PHE_PORT_DATA 0x00060002u
#define PHE_PORT_ERROR 0x00060003u
#define PHE_PORT_CONNECT_STATE 0x10060009u

#define PHE_CONFIG_NOTIFY 0x00070001u

/* ---- enumerations carried in payloads ---- */
/* Power states of a device (PH_PORT_POWER, PHE_PORT_POWER). */
#define PH_POWER_ON 0u
#define PH_POWER_OFFLINE 1u
#define PH_POWER_OFF 2u
#define PH_POWER_OFF_OFFLINE 3u
#define PH_POWER_UNKNOWN 0xFFFFFFFFu

/* Requests of PH_CONNECTION_CONTROL; the shared lock goes from the daemon to
 * the stack only. */
#define PH_CONNECTION_LOCK 1u
#define PH_CONNECTION_UNLOCK 2u
#define PH_CONNECTION_LOCK_SHARED 0x10000001u

/* Lock states of a port, as its receiver sees them. */
#define PH_LOCK_STATE_OWNED 1u
#define PH_LOCK_STATE_TAKEN 2u
#define PH_LOCK_STATE_FREE 3u

/* The client library's link to the daemon (PHE_CONNECTION_STATE). */
#define PH_CONNECTION_STATE_CONNECTED 1u
#define PH_CONNECTION_STATE_DISCONNECTED 2u

/* A component's device traffic (PH_CONNECTION_SUSPEND). */
#define PH_SUSPEND 1u
#define PH_RESUME 2u

/* Sending with or without the device's flow control (PH_PORT_FLOW_CONTROL). */
#define PH_FLOW_CONTROL_NORMAL 1u
#define PH_FLOW_CONTROL_FORCE 2u

/* Identification states of a device (PH_ID_STATE, PHE_ID_STATE). */
#define PH_ID_STATE_IDENTIFIED 1u
#define PH_ID_STATE_INITIALIZING 3u
#define PH_ID_STATE_ONLINE_WAIT 4u
#define PH_ID_STATE_DETACHED 5u
#define PH_ID_STATE_SUSPENDED 6u
#define PH_ID_STATE_BOOT_MODE 7u

/* Device classes of port names and stacks. */
#define PH_CLASS_PRINTER "KZ"
#define PH_CLASS_DISPLAY "WY"
#define PH_CLASS_THIRD "JX"

#endif /* VELTRA_CODES_H */
