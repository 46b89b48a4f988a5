// Reassembly of the request protocol's packets from a byte stream, for both
// ends of a link. A packet is received as its head, the fixed fields its
// method starts with (the header, and the word after it where the method has
// one), and its body, the rest, which goes on as it is, without a copy. The
// body's buffer grows as its bytes arrive, not on the word of the header:
// from 64 KiB, doubling, never past the announced length, so a peer that
// announces much and sends little holds little. A receive may go straight
// into the space the reader names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Data.h"
#include "PHWire.h"

class CPacketReader {
public:
    enum Status {
        kMore,     // the bytes were taken; a packet is not complete
        kPacket,   // a packet is complete: Head(), HeadLength(), TakeBody()
        kRefused,  // the announced length breaks the protocol
        kNoRoom,   // no room for a body (without skipping)
    };

    struct Rules {
        // The head of a method's packets: HEADER_LENGTH or MIN_PACKET_LENGTH.
        uint32_t (*headLength)(uint32_t method);
        // A body that finds no room is taken in and dropped: its packet
        // completes with Cut() true. Else the reader answers kNoRoom.
        bool skipWithoutRoom;
        // Optional: reserves bytes of bodies before they are allocated
        // (false: no room), and gives them back. The taker of a body
        // releases what it holds (see TakeBody); the reader releases what it
        // still holds.
        bool (*reserve)(size_t count);
        void (*release)(size_t count);
    };

    explicit CPacketReader(const Rules& rules) : m_rules(rules) {}
    ~CPacketReader();
    CPacketReader(const CPacketReader&) = delete;
    CPacketReader& operator=(const CPacketReader&) = delete;

    // Where the next bytes go, and how many of them fit there.
    unsigned char* NextSpace(size_t* room);
    // Accounts count bytes just placed at NextSpace.
    Status Received(size_t count);
    // Copies bytes in up to the end of the current packet; *used: how many.
    Status Feed(const unsigned char* bytes, size_t count, size_t* used);
    // Back to a packet boundary; a partial packet is dropped.
    void Reset();

    // Between packets: no byte of a packet received yet.
    bool InPacket() const { return m_received != 0; }
    // The length the current (or just completed) packet announced.
    uint32_t Length() const { return m_length; }

    // The packet just completed, valid until the next bytes are placed.
    const unsigned char* Head() const { return m_head; }
    uint32_t HeadLength() const { return m_headLength; }
    bool Cut() const { return m_cut; }
    // Its body; *reserved: the bytes the taker now holds reserved.
    CData TakeBody(size_t* reserved = nullptr);

private:
    static constexpr uint32_t kFirstBody = 64u * 1024u;
    bool GrowBody();
    void DropBody();
    void DropPacket();
    void Release(size_t count);

    const Rules m_rules;
    unsigned char m_head[PHWire::MIN_PACKET_LENGTH] = {};
    uint32_t m_headLength = PHWire::HEADER_LENGTH;
    uint32_t m_received = 0;
    uint32_t m_length = 0;
    bool m_cut = false;
    // The body being received.
    CData m_body;
    unsigned char* m_bodyBytes = nullptr;
    uint32_t m_bodyCapacity = 0;
    size_t m_reserved = 0;
    // The body of the packet just completed, until taken.
    CData m_done;
    size_t m_doneReserved = 0;
    // Where the bytes of a skipped body go.
    unsigned char m_skip[4096];
};
