// One record line as its bytes arrive: prefix, text, and the data as a
// hexadecimal or Base64 dump. Every connection builds its own line; the line
// goes into the log once the record is whole, or in parts while the
// connection holds the log for a line too long to keep.
#pragma once

#include <cstdint>
#include <string>

#include "LogFile.h"
#include "LogProtocol.h"

class CRecordLine {
public:
    explicit CRecordLine(CLogFile& file);

    // Starts the line of a record whose mode writes something.
    void Begin(const _NRVLOG_HEADER& header, unsigned mode, const char* tag);
    // The whole text arrived: kept when the mode says so; then the data
    // announcement and the kind of dump are chosen.
    void Text(const std::string& text);
    // Data bytes in order, as they arrive.
    void Data(const unsigned char* bytes, size_t length);
    // Ends the line; a record cut short counts as lost once it is written.
    void Finish(bool whole);

    // Bytes of the line not yet in the log.
    size_t Buffered() const { return m_line.size(); }
    // A line this long goes into the log in parts.
    bool TooLong() const;
    // Writes what is buffered as the next part of the line; the first part
    // starts it in the log, which then belongs to this line until Commit.
    void WritePart();
    // Writes the rest of a finished line and ends it in the log.
    void Commit();

private:
    enum Dump { kNone, kHex, kBase64 };

    void Append(const char* text, size_t length);
    void AnnounceData();
    void AppendGroup();

    CLogFile& m_file;
    std::string m_line;
    bool m_started = false;  // parts of it are in the log
    bool m_failed = false;   // the record or its line is lost
    bool m_whole = false;
    unsigned m_mode = 0;
    uint64_t m_dataLength = 0;
    uint64_t m_offset = 0;       // data bytes taken so far
    uint64_t m_groupStart = 0;   // offset of the first carried byte
    Dump m_dump = kNone;
    unsigned char m_carry[3] = {0, 0, 0};  // Base64 bytes waiting for their group
    unsigned m_carried = 0;
    bool m_textDone = false;
};
