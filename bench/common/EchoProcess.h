// A plain AF_UNIX echo server in a process of its own, one thread per
// connection: the comparator for a server that, like the daemon, runs apart
// from its clients (a switch between the two processes changes address
// space, which a server on a thread of the client's process never does).
// Its processor time is apart from the clients'. It is killed with the
// object, and it dies with its parent.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Sockets.h"

namespace benchcommon {

class CEchoProcess {
public:
    explicit CEchoProcess(const std::string& path) : m_path(path)
    {
        const int listener = ListenLocal(path, 512);
        if (listener < 0)
            return;
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                std::thread([fd] {
                    EchoUntilClosed(fd);
                    ::close(fd);
                }).detach();
            }
        }
        ::close(listener);
    }
    ~CEchoProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::unlink(m_path.c_str());
    }
    CEchoProcess(const CEchoProcess&) = delete;
    CEchoProcess& operator=(const CEchoProcess&) = delete;

    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    pid_t m_pid = -1;
};

} // namespace benchcommon
