/*
 * Assembles packets by counting received bytes in m_received, which decides where the next ones
 * go: the head, the body or the skip buffer. A caller fills NextSpace and reports to Received, or
 * lets Feed do both. Received checks the lengths, grows the body when it is full and moves a
 * finished one to m_done, where it waits for TakeBody. Reserved bytes follow their buffer, counted
 * apart for the body in progress and the finished one.
 */
#include "PacketReader.h"

#include <algorithm>
#include <cstring>
#include <new>

using PHWire::GetU32;

CPacketReader::~CPacketReader()
{
    Release(m_reserved + m_doneReserved);
}

void CPacketReader::Release(size_t count)
{
    if (count != 0 && m_rules.release != nullptr)
        m_rules.release(count);
}

unsigned char* CPacketReader::NextSpace(size_t* room)
{
    // The length word comes alone, so a keep-alive (length 0) is never read
    // together with the next packet's bytes.
    if (m_received < 4) {
        *room = 4 - m_received;
        return m_head + m_received;
    }
    // The head ends at 16 bytes until the method is known, then at the length the rules gave for
    // it.
    if (m_received < m_headLength) {
        *room = m_headLength - m_received;
        return m_head + m_received;
    }
    if (m_cut) {
        *room = std::min<size_t>(m_length - m_received, sizeof(m_skip));
        return m_skip;
    }
    // The room is never 0 here, because Received grows a full body before it asks for more.
    const uint32_t bodyReceived = m_received - m_headLength;
    *room = std::min(m_length - m_received, m_bodyCapacity - bodyReceived);
    return m_bodyBytes + bodyReceived;
}

bool CPacketReader::GrowBody()
{
    const uint32_t bodyLength = m_length - m_headLength;
    // A body of 200 KiB gets buffers of 64, 128 and then 200 KiB, reserving 64, 64 and 72 more.
    const uint32_t capacity =
        m_bodyCapacity == 0 ? std::min(bodyLength, kFirstBody) : std::min(bodyLength, m_bodyCapacity * 2);
    const size_t more = capacity - m_bodyCapacity;
    if (m_rules.reserve != nullptr && !m_rules.reserve(more))
        return false;
    try {
        unsigned char* bytes;
        CData body = CData::Allocate(capacity, &bytes);
        // Growth happens only when the old buffer is full, so its whole capacity is copied.
        if (m_bodyCapacity != 0)
            std::memcpy(bytes, m_bodyBytes, m_bodyCapacity);
        m_body = std::move(body);
        m_bodyBytes = bytes;
    } catch (const std::bad_alloc&) {
        // m_reserved does not include these bytes yet, so they are given back here; the old body
        // is still intact.
        Release(more);
        return false;
    }
    m_bodyCapacity = capacity;
    m_reserved += more;
    return true;
}

void CPacketReader::DropBody()
{
    m_body = CData();
    m_bodyBytes = nullptr;
    m_bodyCapacity = 0;
    Release(m_reserved);
    m_reserved = 0;
}

void CPacketReader::DropPacket()
{
    m_done = CData();
    Release(m_doneReserved);
    m_doneReserved = 0;
}

CPacketReader::Status CPacketReader::Received(size_t count)
{
    if (count == 0)
        return kMore;
    m_received += static_cast<uint32_t>(count);
    // NextSpace never offers room past the length word, so the count stops at exactly 4 if callers
    // respect the room.
    if (m_received == 4) {
        DropPacket();  // the one before, when nobody took it
        m_cut = false;
        m_headLength = PHWire::HEADER_LENGTH;
        m_length = GetU32(m_head);
        if (m_length == 0) {
            m_received = 0;  // keep-alive
            return kMore;
        }
        if (m_length < PHWire::HEADER_LENGTH || m_length > PHWire::MAX_PACKET_LENGTH)
            return kRefused;
        return kMore;
    }
    if (m_received == PHWire::HEADER_LENGTH) {
        // The method word is complete only now; a packet of 16 bytes whose method has a 20-byte
        // head is refused.
        m_headLength = m_rules.headLength(GetU32(m_head + 4));
        if (m_length < m_headLength)
            return kRefused;
    }
    // The body's buffer is full (or not there yet) and more is to come.
    if (m_received >= m_headLength && m_received < m_length && !m_cut &&
        m_received - m_headLength == m_bodyCapacity && !GrowBody()) {
        if (!m_rules.skipWithoutRoom)
            return kNoRoom;
        // The reservation goes back at once, while m_received keeps counting so that the packet's
        // end is still found.
        DropBody();
        m_cut = true;
    }
    if (m_received < m_length || m_received < m_headLength)
        return kMore;
    m_received = 0;
    m_done = std::move(m_body);
    m_doneReserved = m_reserved;
    m_body = CData();
    m_bodyBytes = nullptr;
    m_bodyCapacity = 0;
    m_reserved = 0;
    return kPacket;
}

CPacketReader::Status CPacketReader::Feed(const unsigned char* bytes, size_t count, size_t* used)
{
    *used = 0;
    while (*used < count) {
        size_t room;
        unsigned char* space = NextSpace(&room);
        const size_t take = std::min(room, count - *used);
        std::memcpy(space, bytes + *used, take);
        *used += take;
        const Status status = Received(take);
        // Bytes after a completed packet stay unread; the caller takes the packet, then feeds
        // again from bytes + *used.
        if (status != kMore)
            return status;
    }
    return kMore;
}

void CPacketReader::Reset()
{
    DropBody();
    DropPacket();
    m_received = 0;
    m_length = 0;
    m_cut = false;
    m_headLength = PHWire::HEADER_LENGTH;
}

CData CPacketReader::TakeBody(size_t* reserved)
{
    // Just one side releases: the taker if it asked for the count, otherwise the reader, now.
    if (reserved != nullptr)
        *reserved = m_doneReserved;
    else
        Release(m_doneReserved);
    m_doneReserved = 0;
    return std::move(m_done);
}
