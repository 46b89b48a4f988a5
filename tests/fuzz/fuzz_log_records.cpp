// Log messages from any process of the machine, into the real log service
// running in this process: the input is cut at every "|||" into messages,
// each sent on a connection of its own, the connections opened together and
// their bytes sent in two halves, interleaved; then every sender ends and
// waits until the service has closed its connection. Settings saves are
// turned into records (a save would move the log wherever the input says).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzRoot.h"
#include "LocalSocket.h"
#include "LogFile.h"
#include "Paths.h"
#include "Server.h"

extern CLogFile* g_ownLog;

namespace {

constexpr size_t kMaxMessages = 4;

int Connect()
{
    sockaddr_un address;
    if (!LocalSocketAddress(VeltraPaths::LogSocket(), &address))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// The service runs on a thread of its own until the process ends (it is
// never destroyed: the thread still uses it then).
void StartService()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    fuzzsupport::UseTemporaryRoot();
    setenv("TZ", "UTC", 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD})
        sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    CLogServer* server = new CLogServer;
    g_ownLog = &server->File();
    if (!server->InitializeServer())
        std::abort();
    std::thread([server] { server->RunServer(); }).detach();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    StartService();
    const std::string input(reinterpret_cast<const char*>(bytes), length);
    std::vector<std::string> messages;
    for (size_t start = 0; messages.size() < kMaxMessages;) {
        const size_t end = input.find("|||", start);
        messages.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    std::vector<int> fds;
    for (std::string& m : messages) {
        _NRVLOG_HEADER h;
        if (m.size() >= sizeof(h)) {
            std::memcpy(&h, m.data(), sizeof(h));
            if (h.messageType == NRVLOG_SAVE_SETTINGS) {
                h.messageType = NRVLOG_RECORD;
                std::memcpy(&m[0], &h, sizeof(h));
            }
        }
        const int fd = Connect();
        if (fd < 0)
            std::abort();  // the service is gone
        fds.push_back(fd);
    }
    for (int half = 0; half < 2; ++half)
        for (size_t i = 0; i < messages.size(); ++i) {
            const size_t middle = messages[i].size() / 2;
            if (half == 0)
                SendAll(fds[i], messages[i].data(), middle);
            else
                SendAll(fds[i], messages[i].data() + middle, messages[i].size() - middle);
        }
    for (int fd : fds) {
        shutdown(fd, SHUT_WR);
        char reply[4096];
        while (recv(fd, reply, sizeof(reply), 0) > 0) {
        }
        close(fd);
    }
    return 0;
}
