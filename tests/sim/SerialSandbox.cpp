#include "SerialSandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace SerialSandbox {

namespace {

// Mount points this process placed, in order.
std::vector<std::string> g_placed;

// Reads errno, so it has to run straight after the failed call; checks that involve no system call
// set errno themselves first.
bool Fail(std::string* why, const std::string& what)
{
    if (why != nullptr)
        *why = what + ": " + std::strerror(errno);
    return false;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A bind mount of a device node needs an existing file as its target, and this supplies the empty
// one. A file that is already there is accepted.
bool MakeFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool WriteFile(const std::string& path, const std::string& content)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first in the test so that the stream is closed even after a short write. It
    // also reports errors in data that was still buffered.
    return std::fclose(f) == 0 && ok;
}

} // namespace

bool EnterPrivateMounts(std::string* why)
{
    if (geteuid() != 0) {
        errno = EPERM;
        return Fail(why, "private mount namespace needs root");
    }
    if (unshare(CLONE_NEWNS) != 0)
        return Fail(why, "unshare(CLONE_NEWNS)");
    // Nothing mounted from here on propagates back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "making mounts private");
    return true;
}

bool InstallDevices(const std::map<std::string, std::string>& names, const std::string& scratch,
                    std::string* why)
{
    const std::string stage = scratch + "/dev";
    // Leave detaches the mount but leaves this directory behind, so a later round with the same
    // scratch finds it already present.
    if (mkdir(stage.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(why, "mkdir " + stage);
    if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0)
        return Fail(why, "mount tmpfs on " + stage);
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
        const std::string from = std::string("/dev/") + node;
        const std::string to = stage + "/" + node;
        if (!Exists(from))
            continue;
        if (!MakeFile(to) || mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Fail(why, "bind " + from);
    }
    for (const char* dir : {"pts", "shm"}) {
        const std::string from = std::string("/dev/") + dir;
        const std::string to = stage + "/" + dir;
        if (!Exists(from))
            continue;
        // MS_REC brings along whatever is mounted below the directory.
        if (mkdir(to.c_str(), 0755) != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(why, "bind " + from);
    }
    symlink("/proc/self/fd", (stage + "/fd").c_str());
    symlink("/proc/self/fd/0", (stage + "/stdin").c_str());
    symlink("/proc/self/fd/1", (stage + "/stdout").c_str());
    symlink("/proc/self/fd/2", (stage + "/stderr").c_str());
    for (const auto& n : names) {
        // A slash would let the name point outside the flat stage directory.
        if (n.first.empty() || n.first.find('/') != std::string::npos) {
            errno = EINVAL;
            return Fail(why, "device name " + n.first);
        }
        const std::string to = stage + "/" + n.first;
        // The pty path is still looked up in the old /dev here, which is why the stage moves into
        // place only after every bind.
        if (!MakeFile(to) || mount(n.second.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Fail(why, "bind " + n.second + " as " + n.first);
    }
    // The move carries the binds below the stage with it and covers the old /dev, which stays
    // underneath until Leave.
    if (mount(stage.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return Fail(why, "move " + stage + " to /dev");
    g_placed.push_back("/dev");
    return true;
}

bool InstallDriverFile(const std::string& content, const std::string& scratch, std::string* why)
{
    const std::string fixture = scratch + "/serial.driver";
    if (!WriteFile(fixture, content))
        return Fail(why, "write " + fixture);
    const char* target = "/proc/tty/driver/serial";
    if (Exists(target)) {
        if (mount(fixture.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            return Fail(why, "bind over /proc/tty/driver/serial");
        g_placed.push_back(target);
        return true;
    }
    // No serial driver on this machine: a tmpfs carries the file instead.
    const char* dir = Exists("/proc/tty/driver") ? "/proc/tty/driver" : "/proc/tty";
    if (!Exists(dir)) {
        errno = ENOENT;
        return Fail(why, "/proc/tty");
    }
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, "mode=755") != 0)
        return Fail(why, std::string("mount tmpfs on ") + dir);
    // Noted before the remaining steps, so Leave removes the tmpfs even if one of them fails.
    g_placed.push_back(dir);
    // Covering /proc/tty gives an empty directory, so the driver level must be made; a tmpfs on
    // /proc/tty/driver needs none.
    if (std::strcmp(dir, "/proc/tty") == 0 && mkdir("/proc/tty/driver", 0755) != 0)
        return Fail(why, "mkdir /proc/tty/driver");
    if (!WriteFile(target, content))
        return Fail(why, "write /proc/tty/driver/serial");
    return true;
}

void Leave()
{
    // Newest first, so stacked mounts come off from the top. MNT_DETACH lets go of a mount even
    // while files in it are open.
    for (auto it = g_placed.rbegin(); it != g_placed.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    g_placed.clear();
}

std::string DriverFile(uint32_t count, const std::set<uint32_t>& uarts)
{
    std::string text = "serinfo:1.0 driver revision:\n";
    char line[160];
    for (uint32_t i = 0; i < count; ++i) {
        if (uarts.count(i) != 0)
            std::snprintf(line, sizeof(line), "%u: uart:16550A port:%08X irq:4 tx:0 rx:0 RTS|DTR\n", i,
                          0x3F8u - 0x10u * i);
        else
            std::snprintf(line, sizeof(line), "%u: uart:unknown port:%08X irq:3\n", i, 0x2F8u - 0x10u * i);
        text += line;
    }
    return text;
}

} // namespace SerialSandbox
