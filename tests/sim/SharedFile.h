// The state of a simulated device kept in a file that the test and the
// processes it starts map, each seeing the other's changes at once.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <string>

namespace sim {

// Maps size bytes of file shared and writable; with create the file is made
// (or emptied) first, zero-filled to size. Null when that fails.
inline void* MapSharedFile(const std::string& file, size_t size, bool create)
{
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0)
        return nullptr;
    if (create && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

} // namespace sim
