#include "Record.h"

#include <cstdio>

namespace {

constexpr size_t kLineBuffer = 131072;
// Data of at least this many bytes is dumped in rows of it, each on a line
// of its own; shorter data stays on the record's line.
constexpr uint64_t kHexRow = 40;
constexpr uint64_t kBase64Row = 90;
const char kRowStart[] = "\r\n\t\t";
const char kHexDigits[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

CRecordLine::CRecordLine(CLogFile& file) : m_file(file) {}

void CRecordLine::Append(const char* text, size_t length)
{
    m_line.append(text, length);
}

bool CRecordLine::TooLong() const
{
    return m_line.size() > kLineBuffer - 16;
}

void CRecordLine::WritePart()
{
    if (!m_started) {
        m_started = true;
        // A log that cannot be opened has counted the record as lost.
        if (!m_file.BeginRecord())
            m_failed = true;
    }
    if (!m_failed && !m_line.empty() && !m_file.Write(m_line.data(), m_line.size())) {
        m_failed = true;
        m_file.CountLost();
    }
    m_line.clear();
}

void CRecordLine::Commit()
{
    if (!m_started) {
        // The whole line at once, with the others of this turn.
        m_file.AddLine(m_line);
        m_line.clear();
        if (!m_whole)
            m_file.CountLost();
        return;
    }
    WritePart();
    if (!m_whole && !m_failed)
        m_file.CountLost();
    m_file.EndRecord();
    m_started = false;
}

// " <length>:" after the text.
void CRecordLine::AnnounceData()
{
    char length[32];
    const int n = std::snprintf(length, sizeof(length), " %llu:", static_cast<unsigned long long>(m_dataLength));
    Append(length, static_cast<size_t>(n));
}

// The carried bytes as one Base64 group, padded with '=' when the data
// ended before the group was full; a row starts every kBase64Row bytes.
void CRecordLine::AppendGroup()
{
    if (m_groupStart % kBase64Row == 0)
        Append(kRowStart, 4);
    const unsigned char b0 = m_carry[0];
    const unsigned char b1 = m_carried > 1 ? m_carry[1] : 0;
    const unsigned char b2 = m_carried > 2 ? m_carry[2] : 0;
    const char group[4] = {
        kBase64Alphabet[b0 >> 2],
        kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)],
        m_carried > 1 ? kBase64Alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=',
        m_carried > 2 ? kBase64Alphabet[b2 & 63] : '=',
    };
    Append(group, 4);
    m_carried = 0;
}

void CRecordLine::Begin(const _NRVLOG_HEADER& header, unsigned mode, const char* tag)
{
    m_line.clear();
    m_started = false;
    m_failed = false;
    m_whole = false;
    m_mode = mode;
    m_dataLength = header.dataLength;
    m_offset = 0;
    m_dump = kNone;
    m_carried = 0;
    m_textDone = false;
    AppendPrefix(m_line, header, tag);
}

void CRecordLine::Text(const std::string& text)
{
    m_textDone = true;
    if (m_mode & LOG_MODE_TEXT)
        Append(text.data(), text.size());
    if (m_dataLength == 0)
        return;
    AnnounceData();
    const FileSettings& limits = m_file.Current();
    if (!(m_mode & LOG_MODE_DATA) || m_dataLength > limits.B64Limit())
        m_dump = kNone;
    else if (m_dataLength > limits.HexLimit())
        m_dump = kBase64;
    else
        m_dump = kHex;
}

void CRecordLine::Data(const unsigned char* bytes, size_t length)
{
    if (m_dump == kHex) {
        for (size_t i = 0; i < length; ++i, ++m_offset) {
            if (m_dataLength >= kHexRow && m_offset % kHexRow == 0)
                Append(kRowStart, 4);
            else
                Append(" ", 1);
            const char digits[2] = {kHexDigits[bytes[i] >> 4], kHexDigits[bytes[i] & 15]};
            Append(digits, 2);
        }
    } else if (m_dump == kBase64) {
        for (size_t i = 0; i < length; ++i, ++m_offset) {
            if (m_carried == 0)
                m_groupStart = m_offset;
            m_carry[m_carried++] = bytes[i];
            if (m_carried == 3)
                AppendGroup();
        }
    } else {
        m_offset += length;
    }
}

void CRecordLine::Finish(bool whole)
{
    // A text that did not arrive whole is not written, the data only
    // announced.
    if (!m_textDone && m_dataLength != 0)
        AnnounceData();
    if (whole && m_dump == kBase64 && m_carried > 0)
        AppendGroup();
    Append("\r\n", 2);
    m_whole = whole;
}
