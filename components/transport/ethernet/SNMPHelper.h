// SNMPv1 messages in the Basic Encoding Rules, as far as the status monitor
// needs them: GetRequest and GetNextRequest built from object identifiers,
// and values, error status and error index read out of the printers'
// replies. Static functions over CData buffers; no I/O, no state but the
// request-id counter.
//
// Decoding never trusts a length: every length is checked against the bytes
// present, long-form lengths take at most four length bytes, and a
// malformed, truncated or oversized item yields an empty result.
#pragma once

#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "Data.h"

namespace KZEthernet {

enum BerType : uint8_t {
    BER_T_INT = 0x02,
    BER_T_OCTETSTR = 0x04,
    BER_T_NULL = 0x05,
    BER_T_OID = 0x06,
    BER_T_SEQUENCE = 0x30,
    BER_T_IPADR = 0x40,
    BER_T_COUNTER = 0x41,
    BER_T_GAUGE = 0x42,
    BER_T_TIMETICKS = 0x43,
    BER_T_GET = 0xA0,
    BER_T_GETNEXT = 0xA1,
    BER_T_RESPONSE = 0xA2,
    BER_T_SET = 0xA3,
    BER_T_TRAP = 0xA4,
};

class CSNMPHelper {
public:
    // Encoding: one complete item, or an empty buffer on failure.
    static CData TypeToBer(CData content, uint8_t type);
    static CData ValueToBer(unsigned int value);
    static CData ValueToBer(int value);
    static CData ValueToBer(in_addr address);
    static CData ValueToBer(const char* text);
    static CData ValueToBer(const std::string& text);
    static CData ValueToBer();  // NULL
    static CData OidToBer(const char* text);
    static CData OidToBer(const std::string& text);

    // A complete message: version 0, community "public", GetRequest (or
    // GetNextRequest with next) with a NULL value per identifier.
    static CData GenerateGet(const std::list<CData>& oids, bool next);
    static CData GenerateGet(CData oid, bool next);
    static CData GenerateGet(const std::string& oid, bool next);
    static CData GenerateGet(const char* oid, bool next);
    static CData GenerateGet(const std::list<std::string>& oids, bool next);
    static CData GenerateGet(const std::list<const char*>& oids, bool next);

    // One step of a flat walk: the data after the first item's header (for
    // a constructed or unknown type, which is entered) or after the whole
    // item (for a known primitive type). type and value receive the item's
    // type and content (an identifier's whole item) when given.
    static CData BerToData(CData in, uint8_t* type, CData* value);

    // The data after the first identifier item equal to oid (a whole item,
    // as OidToBer gives it), or empty.
    static CData FindOid(CData message, CData oid);
    static bool FindOidValue(CData message, CData oid, CData* value);
    static bool FindOidValue(CData message, CData oid, std::string* value);
    static bool FindOidValue(CData message, CData oid, in_addr* value);
    static bool FindOidValue(CData message, CData oid, unsigned int* value);
    static bool FindOidValue(CData message, CData oid, int* value);
    static bool FindOidValue(CData message, CData oid);  // the value is NULL

    // Converts the first item and returns the data after it (empty on
    // failure).
    static CData BerToValue(CData in, CData* value);
    static CData BerToValue(CData in, std::string* value);
    static CData BerToValue(CData in, in_addr* value);
    static CData BerToValue(CData in, unsigned int* value);
    static CData BerToValue(CData in, int* value);
    static CData BerToValue(CData in);  // NULL

    // 0xFFFFFFFF for a message that is not a well-formed reply up to the
    // field; 0 only when data follows a zero field.
    static uint32_t FindErrorStatus(CData message);
    static uint32_t FindErrorIndex(CData message);

    // The request-id the next GenerateGet uses.
    static std::atomic<uint32_t> s_ulIndex;

private:
    static uint32_t FindErrorField(CData message, int field);
};

} // namespace KZEthernet
