// The network namespace the test process lives in, and the rules that keep
// the simulated devices on loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "PingStub.h"
#include "SimPrinter.h"

namespace sim::net {
namespace {

TEST(NetNamespaceTest, HoldsOnlyLoopbackUpAndEveryLoopbackAddressIsLocal)
{
    SIMNET_REQUIRE_NAMESPACE();
    struct if_nameindex* names = if_nameindex();
    ASSERT_NE(names, nullptr);
    std::vector<std::string> interfaces;
    // The array has no count; it ends at an entry whose index is 0 and whose name is null.
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        interfaces.push_back(n->if_name);
    if_freenameindex(names);
    EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    // One byte less than the field is copied, so the zeroed ifreq keeps its terminator.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
    close(fd);

    // Fixed ports of any 127.0.0.N bind here without touching the machine.
    for (const char* address : {"127.0.0.2", "127.0.0.77", "127.1.2.3"}) {
        // A datagram socket binds without traffic, so a bind that succeeds shows the address is
        // local and port 161 free. Each socket is closed before the next address is tried.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(161);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << address;
        close(s);
    }
}

TEST(NetNamespaceTest, ChildProcessesShareIt)
{
    SIMNET_REQUIRE_NAMESPACE();
    char own[PATH_MAX] = "";
    // readlink writes no terminator. The zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/ns/net", own, sizeof(own) - 1), 0);
    std::string child;
    ASSERT_EQ(testsupport::RunProgram({"/bin/readlink", "/proc/self/ns/net"}, {}, &child), 0);
    // The link text names the namespace by its inode, so equal texts mean the same namespace. The
    // child's text has one newline more, which the readlink program adds.
    EXPECT_EQ(child, std::string(own) + "\n");
}

TEST(NetNamespaceTest, DevicesStayOnLoopbackAddresses)
{
    // The addresses are refused in the constructor, before Start. Private, public, unresolved and
    // empty ones all count as not loopback.
    for (const char* address : {"192.168.192.168", "10.0.0.1", "8.8.8.8", "printer", ""})
        EXPECT_THROW(CSimPrinter{address}, std::invalid_argument) << address;
    CPingStub stub;
    EXPECT_THROW(stub.Set("printer.example", CPingStub::Reply::Silent), std::invalid_argument);
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.2"));
    EXPECT_FALSE(IsLoopbackAddress("128.0.0.2"));
}

} // namespace
} // namespace sim::net
