// The parallel transport's platform as the kernel gives it: ppdev requests
// on the device file, and programs started without a shell.
#pragma once

#include "Parport.h"

namespace KZParallel {

class CKernelParport : public CParport {
public:
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Claim(int fd) override;
    int Release(int fd) override;
    int Negotiate(int fd, int mode) override;
    int SetTime(int fd, long seconds, long microseconds) override;
    int ReadStatus(int fd, uint8_t* status) override;
    int ReadControl(int fd, uint8_t* control) override;
    int WriteControl(int fd, uint8_t control) override;
    ssize_t Read(int fd, void* buffer, size_t count) override;
    ssize_t Write(int fd, const void* buffer, size_t count) override;
    int RawIoctl(int fd, unsigned long request, void* argument) override;
    // The child gets an empty signal mask and default signal actions, a
    // fixed environment, /dev/null as its standard streams and no other
    // descriptor of this process.
    int Run(const std::vector<std::string>& argv) override;
};

} // namespace KZParallel
