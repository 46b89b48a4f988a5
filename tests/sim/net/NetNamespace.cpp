/*
 * Moves the calling thread into its own network namespace and guards writes to that namespace's
 * kernel settings. EnterNetworkNamespace notes the device and inode of the starting namespace
 * before it leaves, InPrivateNamespace compares the current ones with them, and WriteSetting asks
 * it before each write. The shared variables have no lock, so the namespace has to be entered
 * before other threads use these functions.
 */
#include "NetNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace sim::net {

namespace {

bool g_entered = false;
std::string g_failure = "EnterNetworkNamespace was not called";
// The namespace the process started in.
dev_t g_machineDev = 0;
ino_t g_machineIno = 0;

bool Fail(std::string* why, const std::string& what)
{
    // Callers must leave errno as the failed call set it, because its text becomes part of the
    // reason.
    g_failure = what + ": " + std::strerror(errno);
    if (why != nullptr)
        *why = g_failure;
    return false;
}

bool CurrentNamespace(struct stat* st)
{
    return stat("/proc/thread-self/ns/net", st) == 0;
}

bool WriteSetting(const char* path, const std::string& value)
{
    if (!InPrivateNamespace())
        return false;
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return ok;
}

} // namespace

bool EnterNetworkNamespace(std::string* why)
{
    if (g_entered)
        return true;
    if (geteuid() != 0) {
        errno = EPERM;
        return Fail(why, "a network namespace needs root");
    }
    struct stat machine;
    if (!CurrentNamespace(&machine))
        return Fail(why, "/proc/thread-self/ns/net");
    g_machineDev = machine.st_dev;
    g_machineIno = machine.st_ino;
    if (unshare(CLONE_NEWNET) != 0)
        return Fail(why, "unshare(CLONE_NEWNET)");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(why, "socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // close may overwrite errno, which Fail still has to read.
    const int saved = errno;
    close(fd);
    errno = saved;
    if (!ok)
        return Fail(why, "bringing lo up");
    g_entered = true;
    g_failure.clear();
    return true;
}

bool InPrivateNamespace()
{
    struct stat now;
    // An inode number is unique only within its device, so both must match for the namespace to be
    // the same one. If the namespace cannot be read the answer is false, which makes the setters
    // refuse.
    return g_entered && CurrentNamespace(&now) && !(now.st_dev == g_machineDev && now.st_ino == g_machineIno);
}

std::string NamespaceFailure()
{
    return g_failure;
}

bool SetPingAnswers(bool answer)
{
    return WriteSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", answer ? "0" : "1");
}

bool SetSynRetries(int retries)
{
    return retries > 0 && WriteSetting("/proc/sys/net/ipv4/tcp_syn_retries", std::to_string(retries));
}

bool IsLoopbackAddress(const std::string& address)
{
    // The conversion yields network byte order, so ntohl comes before the shift: 0x7F000001 >> 24
    // is 0x7F, that is 127.
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace sim::net
