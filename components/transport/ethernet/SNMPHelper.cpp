/*
 * Builds SNMP GET and GETNEXT requests as BER bytes and reads OIDs, values and error fields back
 * out of replies. A request is assembled from the inside out, since each BER item carries the
 * length of its content in front of it. A reply is read as a flat walk: BerToData steps over
 * simple items and into containers, FindOid runs that walk until an identifier matches, and a
 * BerToValue overload converts the item behind it. An empty CData means failure, but it is also
 * what remains after the last item, so the lookups pad the data before converting. The request
 * counter is the one piece of state that changes between calls.
 */
#include "SNMPHelper.h"

#include <cstring>

#include "Log.h"
#include "PHString.h"

namespace KZEthernet {

// Source of the request ids. It is atomic so that requests built at the same time on several
// threads take different numbers.
std::atomic<uint32_t> CSNMPHelper::s_ulIndex{0};

namespace {

// Long-form lengths of more than four bytes are never needed by a message
// that fits a datagram; they are refused rather than accumulated.
constexpr unsigned kMaxLengthBytes = 4;

// The header of the first item of [p, p + size): false when it is cut short
// or its content runs past the data.
bool ReadHeader(const unsigned char* p, size_t size, uint8_t* type, size_t* header, size_t* length)
{
    // An item needs at least its type byte and one length byte.
    if (size < 2)
        return false;
    *type = p[0];
    if ((p[1] & 0x80) == 0) {
        *header = 2;
        *length = p[1];
    } else {
        // Long form: the low seven bits count the length bytes that follow. For 82 01 05, n is 2,
        // the length is 261 and the header takes 4 bytes. A count of zero, BER's indefinite
        // length, is refused.
        const unsigned n = p[1] & 0x7F;
        if (n == 0 || n > kMaxLengthBytes || size < n + 2u)
            return false;
        uint64_t value = 0;
        for (unsigned i = 0; i < n; ++i)
            value = (value << 8) | p[2 + i];
        *header = n + 2;
        if (value > size)
            return false;
        *length = static_cast<size_t>(value);
    }
    // The header is already known to fit in size, so this unsigned subtraction cannot wrap. Adding
    // header and length instead could overflow where size_t is narrow.
    return *length <= size - *header;
}

// Types whose content is a plain value, so that a walk passes over them whole. The range test
// takes in every type code between the two named constants.
bool IsPrimitive(uint8_t type)
{
    return type == BER_T_INT || type == BER_T_OCTETSTR || type == BER_T_NULL || type == BER_T_OID ||
           (type >= BER_T_IPADR && type <= BER_T_TIMETICKS);
}

bool IsPdu(uint8_t type)
{
    return type >= BER_T_GET && type <= BER_T_TRAP;
}

const CData& NullValue()
{
    // The length is given explicitly because the second byte is zero and would end a C string.
    static const CData value("\x05\x00", 2);
    return value;
}

// The minimal two's-complement content of value in the encoder's sizes.
CData IntegerContent(uint32_t bits, unsigned bytes)
{
    // Most significant byte first; bytes must be 1 to 4. With bits 300 and bytes 2 the content is
    // 01 2C.
    unsigned char out[4];
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(bits >> (8 * (bytes - 1 - i)));
    return CSNMPHelper::TypeToBer(CData(out, bytes), BER_T_INT);
}

} // namespace

// Puts type and length in front of content, using the shortest length form: 100 bytes give one
// length byte 64, 200 bytes give 81 C8, 300 bytes give 82 01 2C. Content above 65535 bytes is
// logged and yields an empty result.
CData CSNMPHelper::TypeToBer(CData content, uint8_t type)
{
    const size_t length = content.GetLength();
    unsigned char header[4] = {type, 0, 0, 0};
    size_t headerLength;
    if (length <= 127) {
        header[1] = static_cast<unsigned char>(length);
        headerLength = 2;
    } else if (length <= 255) {
        header[1] = 0x81;
        header[2] = static_cast<unsigned char>(length);
        headerLength = 3;
    } else if (length <= 65535) {
        header[1] = 0x82;
        header[2] = static_cast<unsigned char>(length >> 8);
        header[3] = static_cast<unsigned char>(length & 0xFF);
        headerLength = 4;
    } else {
        Log(NRVLOG_LEVEL_ERROR, content.GetBuffer(), content.GetLength(),
            "** CSNMPHelper::ValueToBer(%02x) too large", type);
        return CData();
    }
    return CData(header, headerLength, content);
}

CData CSNMPHelper::ValueToBer(unsigned int value)
{
    // The limits are those of signed integers because BER integers are signed: 200 is written as
    // 00 C8, as a lone C8 would read back as negative.
    const unsigned bytes = value <= 127 ? 1 : value <= 32767 ? 2 : value <= 0x7FFFFF ? 3 : 4;
    return IntegerContent(value, bytes);
}

CData CSNMPHelper::ValueToBer(int value)
{
    if (value >= 0)
        return ValueToBer(static_cast<unsigned int>(value));
    // The negative limits reach one further than the positive ones: -128 fits the single byte 80,
    // while -129 needs FF 7F.
    const unsigned bytes = value >= -128 ? 1 : value >= -32768 ? 2 : value >= -8388608 ? 3 : 4;
    return IntegerContent(static_cast<uint32_t>(value), bytes);
}

CData CSNMPHelper::ValueToBer(in_addr address)
{
    // The address bytes go out as they lie in memory; s_addr is in network byte order, which is
    // the order the item needs, so nothing is swapped.
    return TypeToBer(CData(&address.s_addr, 4), BER_T_IPADR);
}

CData CSNMPHelper::ValueToBer(const char* text)
{
    // A null pointer is encoded as an empty string. This form stops at the first zero byte,
    // whereas the std::string overload keeps embedded ones.
    return TypeToBer(CData(text, text == nullptr ? 0 : strlen(text)), BER_T_OCTETSTR);
}

CData CSNMPHelper::ValueToBer(const std::string& text)
{
    return TypeToBer(CData(text.data(), text.size()), BER_T_OCTETSTR);
}

CData CSNMPHelper::ValueToBer()
{
    return NullValue();
}

CData CSNMPHelper::OidToBer(const char* text)
{
    return OidToBer(std::string(text == nullptr ? "" : text));
}

CData CSNMPHelper::OidToBer(const std::string& text)
{
    std::string content;
    size_t pos = 0;
    // BER packs the first two arcs into one byte as 40 * first + second, so 1.3 becomes 43, or 2B.
    // Text may also carry that byte already, spelled "2B.".
    if (text.compare(0, 4, "1.3.") == 0 || text.compare(0, 3, "2B.") == 0) {
        content.push_back('\x2B');
        pos = text[0] == '1' ? 4 : 3;
    }
    while (pos < text.size()) {
        size_t end = pos;
        unsigned long arc = 0;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            arc = arc * 10 + static_cast<unsigned long>(text[end] - '0');
            ++end;
            // 16383 is the most that two groups of seven bits can hold. Testing after every digit
            // also keeps arc from overflowing on a long run of digits.
            if (arc > 16383) {
                LogMsg(NRVLOG_LEVEL_ERROR, "CSNMPHelper::OidToBer(%s) invalid value read %lu", text.c_str(), arc);
                return CData();
            }
        }
        if (end == pos)
            break;  // no digit: the identifier ends here
        if (arc < 128) {
            content.push_back(static_cast<char>(arc));
        } else {
            // Seven bits per byte, high group first, with the top bit marking that another byte
            // follows: 1248 becomes 89 60.
            content.push_back(static_cast<char>(0x80 | (arc >> 7)));
            content.push_back(static_cast<char>(arc & 0x7F));
        }
        if (content.size() > 1021) {
            LogMsg(NRVLOG_LEVEL_ERROR, "CSNMPHelper::OidToBer(%s) too long", text.c_str());
            return CData();
        }
        if (end >= text.size() || text[end] != '.')
            break;
        pos = end + 1;
    }
    return TypeToBer(CData(content.data(), content.size()), BER_T_OID);
}

// Takes OIDs that are already encoded and pairs each with a NULL, the placeholder for the value
// the printer fills in. The result is SEQUENCE { version 0, "public", PDU { request id, 0, 0,
// SEQUENCE of pairs } }; the two zeros are the error status and error index, and version 0 stands
// for SNMPv1.
CData CSNMPHelper::GenerateGet(const std::list<CData>& oids, bool next)
{
    CData bindings;
    for (const CData& oid : oids)
        bindings = CData(bindings, TypeToBer(CData(oid, NullValue()), BER_T_SEQUENCE));
    const uint32_t requestId = s_ulIndex.fetch_add(1);
    const CData zero = ValueToBer(0u);
    CData pdu(ValueToBer(requestId), CData(zero, zero));
    pdu = TypeToBer(CData(pdu, TypeToBer(bindings, BER_T_SEQUENCE)), next ? BER_T_GETNEXT : BER_T_GET);
    const CData header(zero, ValueToBer("public"));
    return TypeToBer(CData(header, pdu), BER_T_SEQUENCE);
}

CData CSNMPHelper::GenerateGet(CData oid, bool next)
{
    return GenerateGet(std::list<CData>{oid}, next);
}

CData CSNMPHelper::GenerateGet(const std::string& oid, bool next)
{
    return GenerateGet(std::list<CData>{OidToBer(oid)}, next);
}

CData CSNMPHelper::GenerateGet(const char* oid, bool next)
{
    return GenerateGet(std::list<CData>{OidToBer(oid)}, next);
}

CData CSNMPHelper::GenerateGet(const std::list<std::string>& oids, bool next)
{
    std::list<CData> items;
    for (const std::string& oid : oids)
        items.push_back(OidToBer(oid));
    return GenerateGet(items, next);
}

CData CSNMPHelper::GenerateGet(const std::list<const char*>& oids, bool next)
{
    std::list<CData> items;
    for (const char* oid : oids)
        items.push_back(OidToBer(oid));
    return GenerateGet(items, next);
}

// Performs one step of a walk and returns the data where the next step starts. Each successful
// step consumes at least the two header bytes, so a loop over the result ends. On malformed input
// the result is empty, type is 0 and value is empty.
CData CSNMPHelper::BerToData(CData in, uint8_t* type, CData* value)
{
    if (value != nullptr)
        *value = CData();
    if (type != nullptr)
        *type = 0;
    const unsigned char* p = in.GetBuffer();
    const size_t size = in.GetLength();
    if (size < 2) {
        Log(NRVLOG_LEVEL_ERROR, p, size, "** CSNMPHelper::BerToData() too short");
        return CData();
    }
    uint8_t itemType;
    size_t header, length;
    if (!ReadHeader(p, size, &itemType, &header, &length)) {
        Log(NRVLOG_LEVEL_ERROR, p, size, "** CSNMPHelper::BerToData() not enough data");
        return CData();
    }
    if (type != nullptr)
        *type = itemType;
    if (value != nullptr) {
        // An OID is handed out with its header so that it can be compared directly with what
        // OidToBer produces; other types give their content only.
        if (itemType == BER_T_OID)
            *value = CData(p, header + length);
        else
            *value = CData(p + header, length);
    }
    if (IsPrimitive(itemType))
        return CData(p + header + length, size - header - length);
    if (itemType != BER_T_SEQUENCE && !IsPdu(itemType))
        Log(NRVLOG_LEVEL_ERROR, p, size, "** CSNMPHelper::BerToData() unknown type %02x", itemType);
    // Containers are entered, not skipped: the result starts at the first inner item and runs on
    // past the container's end. For 30 03 02 01 05 it is 02 01 05. An unknown type is logged and
    // then entered in the same way.
    return CData(p + header, size - header);
}

// Returns the data right behind the first OID equal to oid, which in a variable binding starts
// with its value. The match is on the whole identifier, not on a prefix. An OID with nothing
// behind it gives the same empty result as one that is absent.
CData CSNMPHelper::FindOid(CData message, CData oid)
{
    CData rest = message;
    while (rest.GetLength() != 0) {
        uint8_t type;
        CData value;
        rest = BerToData(rest, &type, &value);
        if (type == BER_T_OID && value.IsIdentical(oid))
            return rest;
    }
    return CData();
}

namespace {

// The data after oid with one zero byte appended, so that a value that ends
// the message still leaves data behind it; empty when oid is not found.
CData ValueAfter(CData message, CData oid)
{
    const CData rest = CSNMPHelper::FindOid(message, oid);
    if (rest.GetLength() == 0)
        return CData();
    return CData(rest, "", 1);
}

// Reads the first item of in for a conversion: false (nothing read) when it
// is malformed.
bool ReadItem(CData in, uint8_t* type, CData* content, CData* rest)
{
    *rest = CData();
    *content = CData();
    uint8_t itemType;
    size_t header, length;
    const unsigned char* p = in.GetBuffer();
    if (!ReadHeader(p, in.GetLength(), &itemType, &header, &length)) {
        Log(NRVLOG_LEVEL_ERROR, p, in.GetLength(), "** CSNMPHelper::BerToValue() not enough data");
        return false;
    }
    *type = itemType;
    *content = CData(p + header, length);
    *rest = CData(p + header + length, in.GetLength() - header - length);
    return true;
}

} // namespace

namespace {

// The value after oid converted by BerToValue (the NULL form without value).
template <class... Value>
bool FindValue(CData message, CData oid, Value*... value)
{
    const CData rest = ValueAfter(message, oid);
    // The converters return what follows the value, and empty means failure. The byte added by
    // ValueAfter keeps that remainder non-empty when the value is the last item of the message.
    return rest.GetLength() != 0 && CSNMPHelper::BerToValue(rest, value...).GetLength() != 0;
}

} // namespace

bool CSNMPHelper::FindOidValue(CData message, CData oid, CData* value)
{
    return FindValue(message, oid, value);
}

bool CSNMPHelper::FindOidValue(CData message, CData oid, std::string* value)
{
    return FindValue(message, oid, value);
}

bool CSNMPHelper::FindOidValue(CData message, CData oid, in_addr* value)
{
    return FindValue(message, oid, value);
}

bool CSNMPHelper::FindOidValue(CData message, CData oid, unsigned int* value)
{
    return FindValue(message, oid, value);
}

bool CSNMPHelper::FindOidValue(CData message, CData oid, int* value)
{
    return FindValue(message, oid, value);
}

bool CSNMPHelper::FindOidValue(CData message, CData oid)
{
    return FindValue(message, oid);
}

// Hands out the content of any item type without its header. Unlike BerToData it steps over
// containers as a whole. On malformed input value is left as it was.
CData CSNMPHelper::BerToValue(CData in, CData* value)
{
    uint8_t type;
    CData content, rest;
    if (!ReadItem(in, &type, &content, &rest))
        return CData();
    if (!IsPrimitive(type) && type != BER_T_SEQUENCE && !IsPdu(type))
        Log(NRVLOG_LEVEL_ERROR, in.GetBuffer(), in.GetLength(), "** CSNMPHelper::BerToData() unknown type %02x",
            type);
    if (value != nullptr)
        *value = content;
    return rest;
}

CData CSNMPHelper::BerToValue(CData in, std::string* value)
{
    // Goes through the raw form, so the item's type is not checked: any item is taken as text, and
    // empty content gives an empty string.
    CData content;
    const CData rest = BerToValue(in, &content);
    if (value != nullptr) {
        value->clear();
        if (content.GetLength() != 0) {
            // Up to the first zero byte or the end.
            CData text(content, "", 1);
            *value = CPHString::ExtractString(text, 0);
        }
    }
    return rest;
}

CData CSNMPHelper::BerToValue(CData in, in_addr* value)
{
    uint8_t type;
    CData content, rest;
    if (!ReadItem(in, &type, &content, &rest))
        return CData();
    if (type != BER_T_IPADR) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** CSNMPHelper::BerToValue(BER_T_IPADR) unexpected type %d", type);
        return CData();
    }
    if (content.GetLength() != 4) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** CSNMPHelper::BerToValue(BER_T_IPADR) unexpected size %d",
               static_cast<int>(content.GetLength()));
        return CData();
    }
    if (value != nullptr)
        memcpy(&value->s_addr, content.GetBuffer(), 4);
    return rest;
}

namespace {

// Reads an item of type BER_T_INT only; counters, gauges and time ticks are refused. Content
// longer than four bytes keeps its low 32 bits, and empty content reads as 0.
CData ReadInteger(CData in, uint32_t* value, bool sign)
{
    uint8_t type;
    CData content, rest;
    if (!ReadItem(in, &type, &content, &rest))
        return CData();
    if (type != BER_T_INT) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** CSNMPHelper::BerToValue(BER_T_INT) unexpected type %d", type);
        return CData();
    }
    const unsigned char* p = content.GetBuffer();
    // Starting from all ones extends the sign of a short negative number: FF 7F ends as FFFFFF7F,
    // which is -129. Without sign the same bytes give 65407.
    uint32_t v = sign && content.GetLength() != 0 && (p[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < content.GetLength(); ++i)
        v = (v << 8) | p[i];
    *value = v;
    return rest;
}

} // namespace

CData CSNMPHelper::BerToValue(CData in, unsigned int* value)
{
    uint32_t v = 0;
    const CData rest = ReadInteger(in, &v, false);
    // An integer that ends the data leaves an empty remainder, and value is then not written.
    // Callers that convert directly need data behind the item, as ValueAfter provides.
    if (value != nullptr && rest.GetLength() != 0)
        *value = v;
    return rest;
}

CData CSNMPHelper::BerToValue(CData in, int* value)
{
    uint32_t v = 0;
    const CData rest = ReadInteger(in, &v, true);
    if (value != nullptr && rest.GetLength() != 0)
        *value = static_cast<int>(v);
    return rest;
}

CData CSNMPHelper::BerToValue(CData in)
{
    uint8_t type;
    CData content, rest;
    if (!ReadItem(in, &type, &content, &rest))
        return CData();
    if (type != BER_T_NULL) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** CSNMPHelper::BerToValue(BER_T_NULL) unexpected type %d", type);
        return CData();
    }
    return rest;
}

// Walks the fixed start of a message to the error status (field 0) or error index (field 1); other
// fields would run past kPath. Returns 0xFFFFFFFF when the message does not have the expected
// layout.
uint32_t CSNMPHelper::FindErrorField(CData message, int field)
{
    // SEQUENCE, version, community, PDU, request-id, error status, error index.
    static const uint8_t kPath[] = {BER_T_SEQUENCE, BER_T_INT, BER_T_OCTETSTR, BER_T_GET, BER_T_INT, BER_T_INT};
    CData rest = message;
    // Five steps consume everything up to and including the request id; field 1 takes one more to
    // pass the error status.
    const size_t steps = 5 + static_cast<size_t>(field);
    for (size_t i = 0; i < steps; ++i) {
        uint8_t type;
        rest = BerToData(rest, &type, nullptr);
        // The GET entry in the path stands for any PDU type, since a reply carries a different one
        // than the request.
        const bool match = kPath[i] == BER_T_GET ? IsPdu(type) : type == kPath[i];
        if (!match || rest.GetLength() == 0)
            return 0xFFFFFFFFu;
    }
    uint32_t value = 0;
    uint8_t type;
    CData content;
    // rest is both input and output here. ReadItem takes its input by value, so clearing the
    // output first does not disturb what it reads.
    if (!ReadItem(rest, &type, &content, &rest) || type != BER_T_INT)
        return 0xFFFFFFFFu;
    const unsigned char* p = content.GetBuffer();
    for (size_t i = 0; i < content.GetLength(); ++i)
        value = (value << 8) | p[i];
    // A non-zero field is reported even when the message ends right after it. Zero counts as "no
    // error" only if more data follows; a message cut off at this point is reported as unreadable.
    if (value != 0)
        return value;
    return rest.GetLength() != 0 ? 0 : 0xFFFFFFFFu;
}

uint32_t CSNMPHelper::FindErrorStatus(CData message)
{
    return FindErrorField(message, 0);
}

uint32_t CSNMPHelper::FindErrorIndex(CData message)
{
    return FindErrorField(message, 1);
}

} // namespace KZEthernet
