#include "Server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "LocalSocket.h"
#include "PHCodes.h"
#include "Paths.h"
#include "PropertyHandler.h"
#include "SendAll.h"

namespace {

constexpr int kBacklogFallback = 4096;
constexpr size_t kMaxConnections = 16384;   // open at once, at most
constexpr int kSpareDescriptors = 32;       // kept for the log, the store and gzip
constexpr long kIdleMs = 1000;              // a connection may pause this long
constexpr long kTotalMs = 5000;             // and take this long in all from its accept
constexpr int kEvents = 256;                // readiness reports taken per wait
constexpr int kAcceptBatch = 1024;          // connections accepted per turn
constexpr long kDrainMs = 2000;             // accepted records served after a stop
constexpr uint32_t kReplyMs = 1000;         // a reply waits this long for room
constexpr size_t kServeBudget = 4u << 20;   // bytes read from one connection per turn
constexpr uint32_t kMaxTextLength = 65536;  // the client sends at most 2047
constexpr uint32_t kMaxDataLength = 256u << 20;
constexpr uint32_t kMaxDocument = 1u << 20;
constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59

// The longest listen backlog the system allows: bursts of records from
// many processes wait there until they are accepted.
int Backlog()
{
    int backlog = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (std::fscanf(f, "%d", &backlog) != 1)
            backlog = 0;
        std::fclose(f);
    }
    return backlog > 0 ? backlog : kBacklogFallback;
}

long NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Records are taken only with times and lengths that make sense; anything
// else is rejected whole.
bool Plausible(const _NRVLOG_HEADER& h)
{
    if (h.seconds < 0 || h.seconds > kLastSecond || h.microseconds < 0 || h.microseconds > 999999)
        return false;
    std::string stamp;
    if (!FormatStamp(stamp, h.seconds, 0))
        return false;
    return h.messageType != NRVLOG_RECORD ||
           (h.textLength <= kMaxTextLength && h.dataLength <= kMaxDataLength);
}

// A critical condition goes to the system log and standard error; a
// relocated (test or sandbox) instance keeps out of the machine's system log.
void ReportCritical(const char* text)
{
    if (VeltraPaths::Root().empty())
        syslog(LOG_CRIT, "%s", text);
    std::fprintf(stderr, "%s\n", text);
}

// A setting is stored whatever type a hand-edited file gave it before.
template <class T>
void Put(CPropertyHandler& store, const char* key, T value)
{
    if (!store.Set(key, value)) {
        store.Delete(key);
        store.Set(key, value);
    }
}

} // namespace

struct CLogServer::Connection {
    enum State { kHeader, kText, kData, kDiscard, kDocument };

    explicit Connection(CLogFile& file) : line(file) {}
    ~Connection()
    {
        if (fd >= 0)
            close(fd);
    }

    int fd = -1;
    uint64_t serial = 0;  // order of acceptance
    long startMs = 0;     // accepted
    long activeMs = 0;    // last read
    State state = kHeader;
    unsigned char header[sizeof(_NRVLOG_HEADER)];
    size_t got = 0;
    _NRVLOG_HEADER h{};
    uint64_t textLeft = 0;
    uint64_t dataLeft = 0;
    std::string text;      // record text or settings document
    CRecordLine line;
    bool counted = false;  // already counted as lost
    bool held = false;     // not read while it waits for the log
    bool watched = false;  // its readiness is reported
    bool ended = false;
    std::list<std::unique_ptr<Connection>>::iterator self;
};

CLogServer::CLogServer() : m_file(m_settings) {}

CLogServer::~CLogServer()
{
    StopServer();
    if (m_signals >= 0)
        close(m_signals);
    if (m_epoll >= 0)
        close(m_epoll);
    if (m_wake >= 0)
        close(m_wake);
}

void CLogServer::LogToEventQueue(const std::string& text)
{
    ReportCritical(text.c_str());
    m_file.InternalLog(text);
}

bool CLogServer::InitializeServer()
{
    CLogSettings::DefaultDirectory();

    // The instance lock comes first: a second instance must leave the
    // running one's log and socket alone.
    const std::string lockPath = VeltraPaths::LogDaemonLockFile();
    m_lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (m_lock < 0 || lockf(m_lock, F_TLOCK, 0) != 0) {
        ReportCritical("Instance of service already running");
        return false;
    }

    if (!m_file.OpenFileHandle()) {
        LogToEventQueue("Unable to open log file");
        return false;
    }

    const std::string path = VeltraPaths::LogSocket();
    sockaddr_un address;
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool bound = m_listen >= 0 && LocalSocketAddress(path, &address);
    if (bound) {
        unlink(path.c_str());
        bound = bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                chmod(path.c_str(), 0777) == 0 && listen(m_listen, Backlog()) == 0;
    }
    if (!bound) {
        LogToEventQueue("Unable to bind to socket");
        CloseListener();
        return false;
    }

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
        sigaddset(&signals, s);
    m_signals = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    // Every connection is read at once, so many may be open: as many as
    // the descriptor limit allows, raised as far as it goes.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        const rlim_t usable = files.rlim_cur > static_cast<rlim_t>(2 * kSpareDescriptors)
                                  ? files.rlim_cur - kSpareDescriptors
                                  : kSpareDescriptors;
        m_maxConnections = std::min<rlim_t>(usable, kMaxConnections);
    } else {
        m_maxConnections = 512;
    }

    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_signals < 0 || m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event signal{};
    signal.events = EPOLLIN;
    signal.data.ptr = &m_signals;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &m_wake;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_signals, &signal) == 0 &&
           epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) == 0 &&
           m_intake.Start(m_listen, m_wake, CIntake::Threads(), m_maxConnections);
}

void CLogServer::CloseListener()
{
    if (m_listen >= 0) {
        m_intake.Stop();
        close(m_listen);
        m_listen = -1;
        unlink(VeltraPaths::LogSocket().c_str());
    }
}

void CLogServer::StopServer()
{
    CloseListener();
    if (m_lock >= 0) {
        close(m_lock);
        m_lock = -1;
        closelog();
    }
}

void CLogServer::TakeSignals()
{
    signalfd_siginfo info;
    while (read(m_signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        const char* text = nullptr;
        switch (info.ssi_signo) {
        case SIGCHLD:
            m_file.ReapChildren();
            continue;
        case SIGHUP: text = "Received SIGHUP signal."; break;
        case SIGINT: text = "Received SIGINT signal."; break;
        case SIGQUIT: text = "Received SIGQUIT signal."; break;
        case SIGTERM: text = "Received SIGTERM signal."; break;
        default: text = "Unhandled signal."; break;
        }
        LogToEventQueue(text);
        // Connections already made are taken and served; no new ones.
        m_stopping = true;
        m_intake.Stop();
        if (m_listen >= 0)
            m_intake.AcceptWaiting(kAcceptBatch);
        Accept();
        CloseListener();
    }
}

// Takes the connections the intake accepted since the last turn; true when
// there were any.
bool CLogServer::Accept()
{
    m_intake.Take(m_taken);
    if (m_taken.empty())
        return false;
    // Older connections whose message became whole meanwhile go first: a
    // sender connects for its next record only once the last one is sent.
    if (m_watched > 0)
        ServeReadable(0);
    const long now = NowMs();
    for (CIntake::Accepted* taken : m_taken) {
        const CIntake::Accepted& a = *taken;
        std::unique_ptr<Connection> c(new Connection(m_file));
        c->fd = a.fd;
        c->serial = ++m_accepted;
        c->startMs = c->activeMs = now;
        if (m_connections.empty() || c->startMs + kIdleMs < m_nextDeadline)
            m_nextDeadline = c->startMs + kIdleMs;
        m_connections.push_back(std::move(c));
        Connection& added = *m_connections.back();
        added.self = std::prev(m_connections.end());
        // The sender writes its message right after connecting, so it is
        // usually all there: taken at once, the connection is never
        // watched at all.
        Progress progress = Take(added, a.bytes, a.length);
        if (progress == kWaiting && !added.held) {
            if (a.ended)
                progress = EndEarly(added, 0);
            else if (a.error != 0 && a.error != EAGAIN && a.error != EWOULDBLOCK)
                progress = EndEarly(added, a.error);
            else
                progress = Read(added);  // what came after the first read
        }
        if (progress == kDone) {
            End(added);
            continue;
        }
        if (added.held)
            continue;
        if (!Watch(added) && EndEarly(added, errno) == kDone)
            End(added);
    }
    return true;
}

// Serves the watched connections that are readable now (waiting up to
// timeoutMs for one), those accepted earlier first; the listening socket
// and the signals are left to the caller's next wait. True when the signals
// or the listening socket are ready.
bool CLogServer::ServeReadable(int timeoutMs, bool* signals, bool* woken)
{
    epoll_event events[kEvents];
    const int n = epoll_wait(m_epoll, events, kEvents, timeoutMs);
    if (n < 0)
        return errno == EINTR;
    std::vector<Connection*>& readable = m_readable;
    readable.clear();
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &m_signals) {
            if (signals != nullptr)
                *signals = true;
        } else if (events[i].data.ptr == &m_wake) {
            uint64_t count;
            while (read(m_wake, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
            if (woken != nullptr)
                *woken = true;
        } else {
            readable.push_back(static_cast<Connection*>(events[i].data.ptr));
        }
    }
    // Messages are taken as they become whole, those accepted earlier
    // first when several did at once.
    std::sort(readable.begin(), readable.end(),
              [](const Connection* a, const Connection* b) { return a->serial < b->serial; });
    for (Connection* c : readable)
        Serve(*c);
    return true;
}

// The listening socket is watched while connections can be taken.
void CLogServer::Reply(Connection& c, const void* bytes, size_t length)
{
    Socket::SendBound bound;
    bound.ms = kReplyMs;
    // A reply that does not go out is the client's loss alone.
    Socket::SendAll(c.fd, bytes, length, bound);
}

CLogServer::Progress CLogServer::Dispatch(Connection& c)
{
    std::memcpy(&c.h, c.header, sizeof(c.h));
    const _NRVLOG_HEADER& h = c.h;
    if (!Plausible(h)) {
        m_file.InternalLog("Log service error: Invalid message header");
        if (h.messageType == NRVLOG_RECORD)
            m_file.CountLost();
        return kDone;
    }
    switch (h.messageType) {
    case NRVLOG_RECORD: {
        const char* tag = nullptr;
        const unsigned mode = m_settings.GetLogProperty(h.level, &tag);
        c.textLeft = h.textLength;
        c.dataLeft = h.dataLength;
        c.state = Connection::kDiscard;
        if (mode == LOG_MODE_NONE)
            return c.textLeft + c.dataLeft == 0 ? kDone : kWaiting;
        c.line.Begin(h, mode, tag);
        c.state = Connection::kText;
        c.text.clear();
        return c.textLeft > 0 ? kWaiting : TextDone(c);
    }
    case NRVLOG_READ_SETTINGS_DOCUMENT:
        m_file.LogPropertyCommand(h, "Read Configuration XML");
        Reply(c, LogConfig_xml, std::strlen(LogConfig_xml) + 1);
        return kDone;
    case NRVLOG_READ_SETTINGS: {
        const std::string properties = m_settings.ReadProperties();
        m_file.LogPropertyCommand(h, "Read Properties");
        Reply(c, properties.c_str(), properties.size() + 1);
        return kDone;
    }
    case NRVLOG_SAVE_SETTINGS:
        if (h.textLength > kMaxDocument)
            return RefuseDocument(c, EMSGSIZE);
        c.textLeft = h.textLength;
        c.text.clear();
        c.state = Connection::kDocument;
        return c.textLeft == 0 ? DocumentDone(c) : kWaiting;
    default:
        m_file.InternalLog("Log service error: Unexpected message type");
        return kDone;
    }
}

// The record's text is whole; its data follows, if it has any.
CLogServer::Progress CLogServer::TextDone(Connection& c)
{
    c.line.Text(c.text);
    c.state = Connection::kData;
    return c.dataLeft > 0 ? kWaiting : RecordDone(c, true);
}

// The record's line is finished. It goes into the log now, unless the log
// is taken by another line or whole messages wait for it before this one.
CLogServer::Progress CLogServer::RecordDone(Connection& c, bool whole)
{
    c.line.Finish(whole);
    if (HeldForLog(c, m_ready))
        return kWaiting;
    c.line.Commit();
    if (m_writer == &c)
        m_writer = nullptr;
    return kDone;
}

CLogServer::Progress CLogServer::Feed(Connection& c, const unsigned char* bytes, size_t length, size_t* used)
{
    size_t take = 0;
    Progress progress = kWaiting;
    switch (c.state) {
    case Connection::kHeader:
        take = std::min(length, sizeof(c.header) - c.got);
        std::memcpy(c.header + c.got, bytes, take);
        c.got += take;
        if (c.got == sizeof(c.header))
            progress = Dispatch(c);
        break;
    case Connection::kText:
        take = static_cast<size_t>(std::min<uint64_t>(length, c.textLeft));
        c.text.append(reinterpret_cast<const char*>(bytes), take);
        c.textLeft -= take;
        if (c.textLeft == 0)
            progress = TextDone(c);
        break;
    case Connection::kData:
        take = static_cast<size_t>(std::min<uint64_t>(length, c.dataLeft));
        c.line.Data(bytes, take);
        c.dataLeft -= take;
        if (c.dataLeft == 0)
            progress = RecordDone(c, true);
        break;
    case Connection::kDiscard: {
        take = static_cast<size_t>(std::min<uint64_t>(length, c.textLeft + c.dataLeft));
        const uint64_t fromText = std::min<uint64_t>(take, c.textLeft);
        c.textLeft -= fromText;
        c.dataLeft -= take - fromText;
        if (c.textLeft + c.dataLeft == 0)
            progress = kDone;
        break;
    }
    case Connection::kDocument: {
        take = static_cast<size_t>(std::min<uint64_t>(length, c.textLeft));
        // A zero byte ends the document before its announced length.
        if (std::memchr(bytes, 0, take) != nullptr) {
            progress = RefuseDocument(c, ENOBUFS);
            break;
        }
        c.text.append(reinterpret_cast<const char*>(bytes), take);
        c.textLeft -= take;
        if (c.textLeft == 0)
            progress = DocumentDone(c);
        break;
    }
    }
    *used = take;
    return progress;
}

// The connection ended (error 0), failed or ran out of time before its
// message was whole.
CLogServer::Progress CLogServer::EndEarly(Connection& c, int error)
{
    switch (c.state) {
    case Connection::kHeader:
        if (error != 0)
            m_file.InternalLog(Format("Log service error: ReadFile failure %d", error));
        else
            m_file.InternalLog(Format("Log service error: ReadFile failure %zu of %zu bytes read", c.got,
                                      sizeof(c.header)));
        break;
    case Connection::kText:
    case Connection::kData:
        return RecordDone(c, false);
    case Connection::kDiscard:
        if (!c.counted)
            m_file.CountLost();
        break;
    case Connection::kDocument:
        // A document that ended early is taken as it came.
        return error == 0 ? DocumentDone(c) : RefuseDocument(c, error);
    }
    return kDone;
}

// A settings document that could not be read whole is answered as an
// invalid parameter.
CLogServer::Progress CLogServer::RefuseDocument(Connection& c, int error)
{
    m_file.LogPropertyCommand(c.h, Format("Save Properties - unable to read properties from stream %d", error));
    const uint32_t result = PHR_INVALID_PARAMETER;
    Reply(c, &result, sizeof(result));
    return kDone;
}

// A whole settings document is taken when nothing else waits for the log:
// a save moves the log.
CLogServer::Progress CLogServer::DocumentDone(Connection& c)
{
    if (HeldForLog(c, m_ready))
        return kWaiting;
    FinishDocument(c);
    return kDone;
}

// Settings are changed only for a sender running as root; reading them and
// sending records stays open to everyone.
void CLogServer::FinishDocument(Connection& c)
{
    // A sender that gave up waiting has reported a failure: nothing is
    // changed then.
    pollfd peer{c.fd, POLLRDHUP, 0};
    if (poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        m_file.LogPropertyCommand(c.h, "Save Properties - sender gone, nothing changed");
        return;
    }
    uid_t uid = static_cast<uid_t>(-1);
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        uid = credentials.uid;
    uint32_t result;
    if (uid != 0) {
        result = EACCES;
        m_file.LogPropertyCommand(c.h, Format("Save Properties - refused for user %d", static_cast<int>(uid)));
    } else {
        result = HandleSaveProperties(c.text, c.h);
    }
    Reply(c, &result, sizeof(result));
}

uint32_t CLogServer::HandleSaveProperties(const std::string& document, const _NRVLOG_HEADER& request)
{
    CPropertyHandler incoming;
    if (!incoming.SetProperties(document)) {
        m_file.LogPropertyCommand(request, "Save Properties - invalid properties read from stream");
        return PHR_INVALID_PARAMETER;
    }
    FileSettings wanted = m_settings.GetFileProperties();
    std::string text;
    if (incoming.Get("/Log.Path", &text) && !text.empty())
        wanted.directory = text;
    incoming.Get("/Log.Size", &wanted.sizeMB);
    incoming.Get("/Log.Hex.Limit", &wanted.hexKB);
    incoming.Get("/Log.B64.Limit", &wanted.b64KB);
    incoming.Get("/Log.Count", &wanted.count);
    if (incoming.Get("/Log.Compression", &text))
        wanted.compression = text != "False";

    std::string directory;
    const uint32_t result = m_file.SetFileProperties(wanted, &directory);
    if (result != 0) {
        m_file.LogPropertyCommand(request, Format("Save Properties - invalid property %08x", result));
        return result;
    }

    CPropertyHandler& store = m_settings.Store();
    Put(store, "/Log.Path", directory);
    Put(store, "/Log.Size", wanted.sizeMB);
    Put(store, "/Log.Hex.Limit", wanted.hexKB);
    Put(store, "/Log.B64.Limit", wanted.b64KB);
    Put(store, "/Log.Count", wanted.count);
    if (incoming.Get("/Log.Enable", &text))
        Put(store, "/Log.Enable", std::string(text == "False" ? "False" : "True"));
    for (const LevelType& level : g_pLevelTypes)
        if (incoming.Get(level.key, &text) && ModeFromName(text) >= 0)
            Put(store, level.key, text);
    if (wanted.compression)
        store.Delete("/Log.Compression");
    else
        Put(store, "/Log.Compression", std::string("False"));
    m_settings.Changed();
    m_file.LogPropertyCommand(request, "Save Properties - successfully set");
    return 0;
}

// Something else than the connection's own line has the log, or whole
// messages are waiting for it.
bool CLogServer::LogBusy(const Connection& c) const
{
    return m_writer != nullptr ? m_writer != &c : !m_ready.empty();
}

bool CLogServer::Watch(Connection& c)
{
    if (c.watched)
        return true;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &c;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &e) != 0)
        return false;
    c.watched = true;
    ++m_watched;
    return true;
}

void CLogServer::Unwatch(Connection& c)
{
    if (!c.watched)
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
    --m_watched;
}

// The connection is not watched while it waits for the log (a hang-up
// would be reported all the while).
void CLogServer::Hold(Connection& c)
{
    c.held = true;
    Unwatch(c);
}

bool CLogServer::HeldForLog(Connection& c, std::deque<Connection*>& queue)
{
    if (!LogBusy(c))
        return false;
    Hold(c);
    queue.push_back(&c);
    return true;
}

// The connection's line goes on in the log, which it now holds. (Should it
// not be watched again, its time runs out.)
void CLogServer::TakeLog(Connection& c)
{
    m_writer = &c;
    c.line.WritePart();
    if (c.held) {
        c.held = false;
        c.activeMs = NowMs();
        Watch(c);
    }
}

// Once the log is free: the whole messages that waited for it, in order,
// then the next line that needs it.
void CLogServer::ServeWaiting()
{
    while (m_writer == nullptr && !m_ready.empty()) {
        Connection& c = *m_ready.front();
        m_ready.pop_front();
        if (c.state == Connection::kDocument)
            FinishDocument(c);
        else
            c.line.Commit();
        End(c);
    }
    if (m_writer == nullptr && !m_paused.empty()) {
        Connection& c = *m_paused.front();
        m_paused.pop_front();
        TakeLog(c);
    }
}

void CLogServer::End(Connection& c)
{
    if (c.ended)
        return;
    c.ended = true;
    if (m_writer == &c)
        m_writer = nullptr;
    // The socket is closed later, beside the loop: its watch ends now.
    Unwatch(c);
    m_intake.Close(c.fd);
    c.fd = -1;
    m_ended.push_back(std::move(*c.self));
    m_connections.erase(c.self);
}

// Bytes that arrived on the connection, in order.
CLogServer::Progress CLogServer::Take(Connection& c, const unsigned char* bytes, size_t length)
{
    for (size_t offset = 0; offset < length;) {
        size_t used = 0;
        const Progress progress = Feed(c, bytes + offset, length - offset, &used);
        if (progress == kDone || c.held)
            return progress;  // one message per connection
        offset += used;
    }
    // A line too long to keep goes into the log in parts, once the log is
    // free for it.
    if (c.state == Connection::kData && c.line.TooLong()) {
        if (HeldForLog(c, m_paused))
            return kWaiting;
        TakeLog(c);
    }
    return kWaiting;
}

CLogServer::Progress CLogServer::Read(Connection& c)
{
    static unsigned char buffer[65536];
    size_t budget = kServeBudget;
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            c.activeMs = NowMs();
            const Progress progress = Take(c, buffer, static_cast<size_t>(n));
            if (progress == kDone || c.held)
                return progress;
            if (static_cast<size_t>(n) >= budget)
                return kWaiting;  // others get a turn; the socket is still readable
            budget -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return EndEarly(c, 0);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return EndEarly(c, errno);
        return kWaiting;
    }
}

void CLogServer::Serve(Connection& c)
{
    if (c.ended || c.held)
        return;
    if (Read(c) == kDone)
        End(c);
}

// Connections that stay silent too long, or take too long in all from their
// accept, end; those waiting for the log do not count.
void CLogServer::Sweep(long now)
{
    long next = now + kIdleMs;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection& c = **it++;
        if (c.held)
            continue;
        const long deadline = std::min(c.activeMs + kIdleMs, c.startMs + kTotalMs);
        if (now >= deadline) {
            if (EndEarly(c, ETIMEDOUT) == kDone)
                End(c);
        } else {
            next = std::min(next, deadline);
        }
    }
    m_nextDeadline = next;
}

// At the stop: what was whole goes into the log; what was not is lost.
void CLogServer::Drain()
{
    if (m_writer != nullptr) {
        Connection& writer = *m_writer;
        EndEarly(writer, ETIMEDOUT);
        End(writer);
    }
    ServeWaiting();
    while (!m_paused.empty() || !m_ready.empty()) {
        if (m_writer != nullptr) {
            Connection& writer = *m_writer;
            EndEarly(writer, ETIMEDOUT);
            End(writer);
        }
        ServeWaiting();
    }
    while (!m_connections.empty()) {
        Connection& c = *m_connections.front();
        if (c.state == Connection::kHeader && c.got == 0)
            m_file.CountLost();  // it never sent a byte
        else if (EndEarly(c, ETIMEDOUT) == kWaiting)
            ServeWaiting();
        End(c);
    }
    m_ended.clear();
}

void CLogServer::RunServer()
{
    m_file.InternalLog("Log service started");
    m_file.InternalLog(
        Format("veltralogd       : %d, %d, %d, %d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]));
    utsname system;
    struct sysinfo memory;
    if (uname(&system) == 0 && sysinfo(&memory) == 0) {
        const unsigned long long megabytes =
            static_cast<unsigned long long>(memory.totalram) * memory.mem_unit / 1048576u;
        m_file.InternalLog(Format("\t\tSystem:%s %s %s %lluMB", system.sysname, system.release,
                                  system.machine, megabytes));
    }

    long drainUntil = 0;
    bool accepted = false;  // the last turn took connections: more may wait
    for (;;) {
        long now = NowMs();
        if (m_stopping) {
            if (drainUntil == 0)
                drainUntil = now + kDrainMs;
            if (m_connections.empty() || now >= drainUntil)
                break;
        }
        // The wait ends at the nearest deadline; one already passed ends it
        // at once. Without any deadline it has no end (-1).
        long timeout = accepted ? 0 : -1;
        const auto until = [&](long deadline) {
            const long left = std::max(deadline - now, 0L);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        };
        if (!m_connections.empty())
            until(m_nextDeadline);
        if (drainUntil != 0)
            until(drainUntil);
        // Connections first, new connections last; the signals are taken
        // after those that were ready with them.
        bool signals = false;
        if (!ServeReadable(static_cast<int>(timeout), &signals)) {
            m_file.InternalLog("Log service critical error: Select Failed");
            break;
        }
        if (signals)
            TakeSignals();
        accepted = Accept();
        now = NowMs();
        if (!m_connections.empty() && now >= m_nextDeadline)
            Sweep(now);
        ServeWaiting();
        m_file.Flush();
        m_ended.clear();
    }
    Drain();
    m_file.Flush();
    m_file.WaitForCompression(10000);
    m_file.InternalLog("Log service stop");
}
