// The platform below the parallel transport: the device file of a parallel
// port with the kernel's ppdev requests on it, and the program runner that
// loads the kernel module.
//
// The transport makes every such call through the object VeltraParport()
// returns. The product's definition answers with the kernel; a program (or a
// library preloaded into it) that defines VeltraParport itself replaces it,
// since the plug-in binds that one name like a runtime symbol.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace KZParallel {

class CParport {
public:
    virtual ~CParport() = default;

    // Each answers like the system call it stands for: -1 with errno set
    // when it fails.
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Claim(int fd) = 0;                                  // PPCLAIM
    virtual int Release(int fd) = 0;                                // PPRELEASE
    virtual int Negotiate(int fd, int mode) = 0;                    // PPNEGOT
    virtual int SetTime(int fd, long seconds, long microseconds) = 0;  // PPSETTIME
    virtual int ReadStatus(int fd, uint8_t* status) = 0;            // PPRSTATUS
    virtual int ReadControl(int fd, uint8_t* control) = 0;          // PPRCONTROL
    virtual int WriteControl(int fd, uint8_t control) = 0;          // PPWCONTROL
    virtual ssize_t Read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
    // Any other request on the device file.
    virtual int RawIoctl(int fd, unsigned long request, void* argument) = 0;

    // Runs argv[0], an absolute path, with argv and waits for its end: its
    // exit status (128 + the signal that ended it), or -1 with errno when it
    // could not be started.
    virtual int Run(const std::vector<std::string>& argv) = 0;
};

} // namespace KZParallel

extern "C" __attribute__((visibility("default"))) KZParallel::CParport* VeltraParport();
