// One record line as its bytes arrive: prefix, text, and the data as a
// hexadecimal or Base64 dump, written to the log in pieces.
#pragma once

#include <cstdint>
#include <string>

#include "LogFile.h"
#include "LogProtocol.h"

class CRecordLine {
public:
    explicit CRecordLine(CLogFile& file);

    // Starts the line of a record whose mode writes something; false when
    // the log cannot be opened (the record is then lost).
    bool Begin(const _NRVLOG_HEADER& header, unsigned mode, const char* tag);
    // The whole text arrived: written when the mode says so; then the data
    // announcement and the kind of dump are chosen.
    void Text(const std::string& text);
    // Data bytes in order, as they arrive.
    void Data(const unsigned char* bytes, size_t length);
    // Ends the line; a record cut short counts as lost.
    void End(bool whole);

private:
    enum Dump { kNone, kHex, kBase64 };

    void Append(const char* text, size_t length);
    void Flush();
    void AnnounceData();
    void AppendGroup();

    CLogFile& m_file;
    std::string m_line;
    bool m_failed = false;
    unsigned m_mode = 0;
    uint64_t m_dataLength = 0;
    uint64_t m_offset = 0;       // data bytes taken so far
    uint64_t m_groupStart = 0;   // offset of the first carried byte
    Dump m_dump = kNone;
    unsigned char m_carry[3] = {0, 0, 0};  // Base64 bytes waiting for their group
    unsigned m_carried = 0;
    bool m_textDone = false;
};
