#include "LogFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "Platform.h"

extern char** environ;

namespace {

constexpr size_t kMaxPending = 64;
constexpr size_t kBatchBytes = 256u << 10;  // record lines written together, at most
constexpr uint32_t kInvalidSetting = 14;  // EFAULT, as the save request answers it

std::string NowStamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string stamp;
    FormatStamp(stamp, now.tv_sec, now.tv_nsec / 1000000L);
    return stamp;
}

// Copies a file that cannot be renamed (another file system) and removes
// the original; 0 or the error number.
int CopyAndRemove(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        close(in);
        return error;
    }
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (write(out, buffer, static_cast<size_t>(n)) != n) {
            error = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (close(out) != 0 && error == 0)
        error = errno;
    close(in);
    if (error != 0) {
        unlink(to.c_str());
        return error;
    }
    return unlink(from.c_str()) == 0 ? 0 : errno;
}

// The log and its numbered backups in a directory.
std::string LogPath(const std::string& directory)
{
    return directory + "/veltra.log";
}

std::string Backup(const std::string& directory, unsigned n)
{
    return directory + "/veltra" + std::to_string(n) + ".bak";
}

// Moves a file; a missing file is nothing to move.
int MoveFile(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT)
        return 0;
    if (errno != EXDEV)
        return errno;
    return CopyAndRemove(from, to);
}

} // namespace

bool FormatStamp(std::string& out, int64_t seconds, long milliseconds)
{
    // Records come in runs of the same second: its text is made once.
    thread_local int64_t s_second = -1;
    thread_local char s_text[48];
    thread_local int s_length = 0;
    if (seconds != s_second) {
        const time_t t = static_cast<time_t>(seconds);
        tm local;
        if (static_cast<int64_t>(t) != seconds || localtime_r(&t, &local) == nullptr)
            return false;
        s_length = std::snprintf(s_text, sizeof(s_text), "%4d/%02d/%02d %d:%02d:%02d.", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (s_length <= 0 || s_length >= static_cast<int>(sizeof(s_text)))
            return false;
        s_second = seconds;
    }
    const char millis[3] = {static_cast<char>('0' + milliseconds / 100 % 10),
                            static_cast<char>('0' + milliseconds / 10 % 10),
                            static_cast<char>('0' + milliseconds % 10)};
    out.append(s_text, static_cast<size_t>(s_length));
    out.append(millis, 3);
    return true;
}

void AppendPrefix(std::string& out, const _NRVLOG_HEADER& message, const char* tag)
{
    if (!FormatStamp(out, message.seconds, static_cast<long>(message.microseconds / 1000)))
        out += NowStamp();
    char ids[64];
    std::snprintf(ids, sizeof(ids), " {%08x:%08x} [%s] ", message.processId, message.threadId, tag);
    out += ids;
}

CLogFile::CLogFile(CLogSettings& settings) : m_settings(settings) {}

CLogFile::~CLogFile()
{
    Close();
}

// The log is opened without following a symbolic link, and only a regular
// file is taken (a pipe or device there could block or misdirect writes).
bool CLogFile::OpenLog(const std::string& directory)
{
    const std::string path = LogPath(directory);
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0644);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    m_fd = fd;
    m_directory = directory;
    return true;
}

void CLogFile::Close()
{
    Flush();
    CloseFile();
}

void CLogFile::CloseFile()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void CLogFile::AddLine(const std::string& line)
{
    m_batch += line;
    m_batchEnds.push_back(m_batch.size());
    if (m_batch.size() >= kBatchBytes)
        Flush();
}

void CLogFile::Flush()
{
    if (m_batchEnds.empty() || !m_writingEnds.empty())
        return;  // nothing to write, or a write under way
    // The lines are written from buffers kept for the next batch: freeing
    // and taking anew a buffer of this size costs every processor of the
    // service a flush of its address space.
    std::string& batch = m_writing;
    std::vector<size_t>& ends = m_writingEnds;
    batch.swap(m_batch);
    ends.swap(m_batchEnds);
    struct Done {
        std::string& batch;
        std::vector<size_t>& ends;
        ~Done()
        {
            batch.clear();
            ends.clear();
        }
    } done{batch, ends};
    if (!OpenFileHandle()) {
        // That counted one record as lost.
        g_ulErrorCount.fetch_add(static_cast<uint32_t>(ends.size() - 1));
        return;
    }
    uint32_t lost = 0;
    std::string before = LostLine(&lost);
    if (!before.empty())
        batch.insert(0, before);
    if (Append(batch.data(), batch.size(), End())) {
        g_ulErrorCount.fetch_sub(lost);
    } else {
        // Line by line then, as far as there is room.
        size_t start = before.size();
        for (size_t end : ends) {
            const std::string line = before + batch.substr(start, end + before.size() - start);
            start = end + before.size();
            if (!AppendLine(line)) {
                CountLost();
            } else if (!before.empty()) {
                g_ulErrorCount.fetch_sub(lost);
                before.clear();
            }
        }
    }
    // What the settings store reported while the log was opened.
    FlushPending();
}

void CLogFile::CountLost()
{
    g_ulErrorCount.fetch_add(1);
}

bool CLogFile::OpenFileHandle()
{
    // What the settings store logs while the log is being opened follows
    // as own lines afterwards.
    struct Opening {
        CLogFile& file;
        explicit Opening(CLogFile& f) : file(f) { ++file.m_opening; }
        ~Opening() { --file.m_opening; }
    } opening(*this);
    if (m_fd < 0) {
        m_current = m_settings.GetFileProperties();
        // A directory that cannot take the log falls back to the default
        // for this open; the setting itself is kept.
        if (!OpenLog(m_current.directory)) {
            const std::string fallback = CLogSettings::DefaultDirectory();
            if (!OpenLog(fallback)) {
                CountLost();
                return false;
            }
        }
    }
    struct stat st;
    if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > m_current.SizeLimit()) {
        Rotate();
        if (m_fd < 0 && !OpenLog(m_directory)) {
            CountLost();
            return false;
        }
    }
    return true;
}

std::string CLogFile::LostLine(uint32_t* count) const
{
    *count = g_ulErrorCount.load();
    if (*count == 0)
        return std::string();
    char text[64];
    std::snprintf(text, sizeof(text), " Log Service Lost %u messages\r\n", *count);
    return NowStamp() + text;
}

off_t CLogFile::End() const
{
    struct stat st;
    return m_fd >= 0 && fstat(m_fd, &st) == 0 ? st.st_size : -1;
}

bool CLogFile::Append(const char* data, size_t length, off_t start)
{
    bool whole = true;
    while (length > 0) {
        const ssize_t n = write(m_fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = false;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    // Only the service writes the log, so everything from start on is this
    // line's.
    if (!whole && start >= 0 && ftruncate(m_fd, start) != 0)
        return false;  // nothing more can be done about it
    return whole;
}

bool CLogFile::AppendLine(const std::string& line)
{
    return Append(line.data(), line.size(), End());
}

bool CLogFile::Write(const char* data, size_t length)
{
    if (m_lineLost.empty())
        return Append(data, length, m_lineStart);
    // The first part carries the lost line: both go in or neither.
    const std::string part = m_lineLost + std::string(data, length);
    if (!Append(part.data(), part.size(), m_lineStart))
        return false;
    g_ulErrorCount.fetch_sub(m_lineLostCount);
    m_lineLost.clear();
    return true;
}

// Shifts the backups and moves the log to backup 1, to be compressed there
// in its turn.
void CLogFile::Rotate()
{
    m_current = m_settings.GetFileProperties();
    CloseFile();
    const std::string& dir = m_directory;
    unlink(Backup(dir, m_current.count).c_str());
    for (unsigned n = m_current.count - 1; n >= 1; --n)
        rename(Backup(dir, n).c_str(), Backup(dir, n + 1).c_str());
    // The log is moved away whole; when that fails it simply goes on.
    struct stat st;
    if (lstat(LogPath(dir).c_str(), &st) != 0 || rename(LogPath(dir).c_str(), Backup(dir, 1).c_str()) != 0)
        return;
    if (m_current.compression) {
        m_toCompress.push_back(Compression{st.st_dev, st.st_ino});
        StartCompression();
    }
}

// Where the backup is now, after rotations and saved settings; empty when
// it is gone.
std::string CLogFile::FindBackup(const Compression& backup)
{
    const FileSettings settings = m_settings.GetFileProperties();
    for (const std::string& directory : {m_directory, settings.directory}) {
        for (unsigned n = 1; n <= std::max(m_current.count, settings.count); ++n) {
            const std::string path = Backup(directory, n);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == backup.device &&
                st.st_ino == backup.inode)
                return path;
        }
    }
    return std::string();
}

// gzip is run from an argument vector with the signals of the service
// unblocked. It reads the backup, opened here, and writes "<backup>.gz",
// also opened here; it never touches the backup itself, so that whatever
// it does the backup stays whole.
void CLogFile::StartCompression()
{
    while (m_gzip <= 0 && !m_toCompress.empty()) {
        const Compression next = m_toCompress.front();
        m_toCompress.pop_front();
        const std::string backup = FindBackup(next);
        if (backup.empty())
            continue;  // rotated out meanwhile
        const int in = open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            continue;
        const std::string compressed = backup + ".gz";
        unlink(compressed.c_str());
        const int out = open(compressed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            close(in);
            continue;
        }

        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "GZIP=", 5) != 0)
                env.push_back(*e);
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        Platform::InitSpawnAttributes(&attributes);

        char program[] = "gzip";
        char toOutput[] = "-c";
        char* argv[] = {program, toOutput, nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, program, &actions, &attributes, argv, env.data()) == 0) {
            m_gzip = pid;
            m_compressing = next;
            m_compressed = compressed;
        } else {
            unlink(compressed.c_str());
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(out);
        close(in);
    }
}

// The compressed file replaces the backup, wherever rotation has moved it,
// only when gzip reported success and wrote something; otherwise the backup
// stays as it is, uncompressed. Then the next backup's turn.
void CLogFile::FinishCompression(int status)
{
    struct stat st;
    const bool written =
        lstat(m_compressed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    const std::string backup = FindBackup(m_compressing);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && written && !backup.empty() &&
          rename(m_compressed.c_str(), backup.c_str()) == 0))
        unlink(m_compressed.c_str());
    m_gzip = -1;
    m_compressed.clear();
    StartCompression();
}

void CLogFile::ReapChildren()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        if (pid == m_gzip)
            FinishCompression(status);
}

void CLogFile::WaitForCompression(unsigned ms)
{
    for (unsigned waited = 0; m_gzip > 0; waited += 10) {
        int status;
        if (waitpid(m_gzip, &status, WNOHANG) == m_gzip) {
            FinishCompression(status);  // and starts the next one
            continue;
        }
        if (waited >= ms) {
            m_toCompress.clear();
            kill(m_gzip, SIGTERM);
            if (waitpid(m_gzip, &status, 0) == m_gzip)
                FinishCompression(status);
            else
                m_gzip = -1;
            return;
        }
        usleep(10000);
    }
}

bool CLogFile::BeginRecord()
{
    Flush();
    const bool open = OpenFileHandle();
    m_lineStart = End();
    m_lineLost = open ? LostLine(&m_lineLostCount) : std::string();
    ++m_recordDepth;
    return open;
}

void CLogFile::EndRecord()
{
    m_lineLost.clear();
    if (m_recordDepth > 0 && --m_recordDepth == 0)
        FlushPending();
}

// Own lines wait while a record line is written or the log is being opened
// (the settings store may log then), and follow in their order.
void CLogFile::WriteOwnLine(const std::string& line)
{
    if (m_pending.size() < kMaxPending)
        m_pending.push_back(line);
    FlushPending();
}

void CLogFile::FlushPending()
{
    if (m_pending.empty() || m_recordDepth > 0 || m_opening > 0)
        return;
    Flush();
    if (OpenFileHandle()) {
        uint32_t lost = 0;
        std::string before = LostLine(&lost);
        for (const std::string& line : m_pending) {
            if (AppendLine(before + line) && !before.empty()) {
                g_ulErrorCount.fetch_sub(lost);
                before.clear();
            }
        }
        Close();
    }
    m_pending.clear();
}

void CLogFile::InternalLog(const std::string& text)
{
    WriteOwnLine(NowStamp() + " " + text + "\r\n");
}

void CLogFile::LogPropertyCommand(const _NRVLOG_HEADER& request, const std::string& text)
{
    std::string line;
    AppendPrefix(line, request, "LOG");
    WriteOwnLine(line + text + "\r\n");
}

// A compression that runs meanwhile goes on: it finds its backup where
// this moves it.
uint32_t CLogFile::SetFileProperties(const FileSettings& wanted, std::string* directory)
{
    Close();
    if (wanted.b64KB < wanted.hexKB || wanted.sizeMB == 0 || wanted.count == 0 ||
        wanted.count > kMaxBackupCount)
        return kInvalidSetting;
    char resolved[PATH_MAX];
    struct stat st;
    if (wanted.directory.empty() || wanted.directory[0] != '/' ||
        realpath(wanted.directory.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return kInvalidSetting;

    const FileSettings old = m_settings.GetFileProperties();
    const std::string to = resolved;
    if (const int error = MoveFile(LogPath(old.directory), LogPath(to)))
        return static_cast<uint32_t>(error);
    for (unsigned n = old.count; n >= 1; --n) {
        if (n > wanted.count)
            unlink(Backup(old.directory, n).c_str());
        else
            MoveFile(Backup(old.directory, n), Backup(to, n));
    }
    *directory = to;
    return 0;
}
