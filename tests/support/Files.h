// Whole-file access for tests.
#pragma once

#include <sys/types.h>
#include <string>

namespace testsupport {

// The content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the content of a file.
void WriteFile(const std::string& path, const std::string& content);
// True when something (a link too) stands at the path.
bool FileExists(const std::string& path);
// The process holding the write lock of a lock file (a service's single
// instance lock), or -1.
pid_t LockHolder(const std::string& path);
// A number of /proc/<pid>/status ("Threads", "VmSize" or "VmRSS" in kB);
// -1 when absent.
long ProcStatus(pid_t pid, const std::string& key);
// How many descriptors this process has open (the listing's own counted).
size_t OpenDescriptors();

} // namespace testsupport
