// A process whose last records cannot be delivered: it logs them while the
// log service is away, waits until it is told the service is back, and ends
// without logging anything else.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Log.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int count = std::atoi(argv[1]);
    for (int i = 0; i < count; ++i)
        LogMsg(4, "away %d", i);
    if (!LogFlush(5000))
        return 3;
    std::printf("flushed, %u lost\n", g_ulErrorCount.load());
    std::fflush(stdout);
    for (int i = 0; i < 1000 && access(argv[2], F_OK) != 0; ++i)
        usleep(10 * 1000);
    return 0;
}
