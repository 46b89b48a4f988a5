// The log file: opening, rotation into numbered backups with optional
// compression, the service's own lines and the count of lost records.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "LogProtocol.h"
#include "Settings.h"

// "%4d/%02d/%02d %d:%02d:%02d.%03d" of a time in local time; false when the
// time cannot be represented.
bool FormatStamp(std::string& out, int64_t seconds, long milliseconds);
// Appends "<stamp> {<process>:<thread>} [<tag>] ", the start of the line a
// message writes: the sender's time, or now when that cannot be represented.
void AppendPrefix(std::string& out, const _NRVLOG_HEADER& message, const char* tag);

class CLogFile;
// Where the runtime's own log calls go inside the service (none before the
// log is open: standard error).
extern CLogFile* g_ownLog;

class CLogFile {
public:
    explicit CLogFile(CLogSettings& settings);
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Opens the log when it is closed and rotates it when it has grown over
    // its size limit. False when no log file could be opened (that record
    // counts as lost). The line about records lost before goes in with the
    // next line written, or not at all.
    bool OpenFileHandle();
    // A whole record line. Lines are gathered and written together (Flush),
    // before anything else goes into the log.
    void AddLine(const std::string& line);
    // Writes the gathered lines. Those that do not fit (a full file system)
    // are taken back out and count as lost.
    void Flush();

    // Appends the next part of the record line begun by BeginRecord. A
    // part that does not go in whole (a full file system) takes the whole
    // line back out: the log never keeps a torn line. False then.
    bool Write(const char* data, size_t length);
    void Close();

    void CountLost();
    // The settings the open log was opened with.
    const FileSettings& Current() const { return m_current; }

    // A record line is being written: own lines wait until it ends, so that
    // they never land in the middle of it. BeginRecord opens the log first;
    // false when it cannot (the record then counts as lost).
    bool BeginRecord();
    void EndRecord();

    // The service's own line (current time) and a settings-command line
    // (time, process and thread of the request, tag "LOG"). Each opens the
    // log, writes its line and closes the log again.
    void InternalLog(const std::string& text);
    void LogPropertyCommand(const _NRVLOG_HEADER& request, const std::string& text);

    // Compression runs as a child process while the service goes on, one
    // backup at a time; backups rotated meanwhile wait their turn.
    void ReapChildren();
    // Waits at most ms for the compressions running and waiting, then stops
    // them; backups not compressed by then stay uncompressed.
    void WaitForCompression(unsigned ms);

    // Moves the log and its backups for new settings (a save request) and
    // checks them first: 0, 14 for settings that cannot be used, or the
    // error number of a failed move. directory receives the resolved path.
    uint32_t SetFileProperties(const FileSettings& wanted, std::string* directory);

private:
    bool OpenLog(const std::string& directory);
    void CloseFile();
    // Appends bytes from the log's end on: a line, or the part of one that
    // starts at `start`. Whatever went in of it is taken back on a failure.
    bool Append(const char* data, size_t length, off_t start);
    bool AppendLine(const std::string& line);
    off_t End() const;
    // The line about records lost so far (empty when none were) and their
    // number, which is taken off the count once the line is in the log.
    std::string LostLine(uint32_t* count) const;
    void Rotate();
    // A backup to compress, known by its file: rotation renames it.
    struct Compression {
        dev_t device;
        ino_t inode;
    };
    std::string FindBackup(const Compression& backup);
    void StartCompression();
    void FinishCompression(int status);
    void WriteOwnLine(const std::string& line);
    void FlushPending();

    CLogSettings& m_settings;
    int m_fd = -1;
    FileSettings m_current;          // settings of the open log
    std::string m_directory;         // where the open log is
    unsigned m_recordDepth = 0;
    off_t m_lineStart = 0;           // where the record line being written began
    std::string m_lineLost;          // the lost line that goes in before it
    uint32_t m_lineLostCount = 0;
    std::string m_batch;             // whole record lines not yet written
    std::vector<size_t> m_batchEnds; // where each of them ends
    std::string m_writing;            // the lines Flush writes, and their ends
    std::vector<size_t> m_writingEnds;
    unsigned m_opening = 0;
    std::vector<std::string> m_pending;  // own lines waiting for a record line
    pid_t m_gzip = -1;
    Compression m_compressing{};
    std::string m_compressed;           // where the running gzip writes
    std::deque<Compression> m_toCompress;
};
