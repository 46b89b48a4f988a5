// An application's print job through libVeltra, loaded as applications and
// the configuration tool load it, against the service of VELTRA_ROOT:
//
//     print_application <port> <text>
//
// Opens the port, locks it, writes text, unlocks and closes it. Exit status
// 0 when every call succeeded and all of text was written, 1 when the port
// did not open, 2 when a later call failed, 3 for a wrong command line.
// A program of its own, not a forked child of a test: the library starts
// threads, which a child forked from a threaded test must not.
#include <cstdio>
#include <string>

#include "ClientLibrary.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: print_application <port> <text>\n");
        return 3;
    }
    const std::string port = argv[1];
    std::string text = argv[2];
    testsupport::CClientLibrary library;
    void* handle = nullptr;
    if (library.Open(("pipe:" + port).c_str(), &handle) != PHR_SUCCESS)
        return 1;
    unsigned long written = 0;
    const bool locked = library.Lock(handle, 10000) == PHR_SUCCESS;
    const bool sent = locked && library.SendReceive(handle, &text[0], text.size(), &written, 0, 0, nullptr, 0,
                                                    nullptr) == PHR_SUCCESS;
    if (locked)
        library.Unlock(handle);
    const bool closed = library.Close(handle) == PHR_SUCCESS;
    return locked && sent && written == text.size() && closed ? 0 : 2;
}
