/*
 * Passes port requests to the kernel one system call at a time, handing results and errno back
 * unchanged, and starts helper programs without a shell. The object has no state or lock of its
 * own, so the port code that calls it must order the calls, such as a claim before a negotiation.
 * VeltraParport supplies the single instance through which the transport reaches all this.
 */
#include "ParportKernel.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace KZParallel {

int CKernelParport::Open(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }

int CKernelParport::Close(int fd) { return close(fd); }

// May block while another driver holds the port. EINTR is returned rather than retried, so a
// signal can end the wait.
int CKernelParport::Claim(int fd) { return ioctl(fd, PPCLAIM); }

int CKernelParport::Release(int fd) { return ioctl(fd, PPRELEASE); }

int CKernelParport::Negotiate(int fd, int mode) { return ioctl(fd, PPNEGOT, &mode); }

int CKernelParport::SetTime(int fd, long seconds, long microseconds)
{
    // No carry between the parts: PrepareOn's 0 and 2000000 go down as tv_usec 2000000, two
    // seconds.
    timeval time{};
    time.tv_sec = seconds;
    time.tv_usec = microseconds;
    return ioctl(fd, PPSETTIME, &time);
}

int CKernelParport::ReadStatus(int fd, uint8_t* status) { return ioctl(fd, PPRSTATUS, status); }

int CKernelParport::ReadControl(int fd, uint8_t* control) { return ioctl(fd, PPRCONTROL, control); }

int CKernelParport::WriteControl(int fd, uint8_t control) { return ioctl(fd, PPWCONTROL, &control); }

ssize_t CKernelParport::Read(int fd, void* buffer, size_t count) { return read(fd, buffer, count); }

ssize_t CKernelParport::Write(int fd, const void* buffer, size_t count) { return write(fd, buffer, count); }

int CKernelParport::RawIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

int CKernelParport::Run(const std::vector<std::string>& argv)
{
    // posix_spawn does not search PATH, so a relative name would depend on the current directory.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added: descriptor 1 must be open before 2 copies it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits the caller's blocked signals, and port threads keep one blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (started != 0) {
        errno = started;
        return -1;
    }
    int status = 0;
    pid_t waited;
    // Giving up on EINTR would leave the child unreaped.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Without WUNTRACED, only a signal death remains here: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

} // namespace KZParallel

KZParallel::CParport* VeltraParport()
{
    // Never destroyed: a port thread may still make a call while the
    // process ends.
    static KZParallel::CKernelParport* kernel = new KZParallel::CKernelParport;
    return kernel;
}
