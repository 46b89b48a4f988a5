// The printer at the far end of a real pseudo-terminal: the test plays the
// host on the slave side, in raw mode as the serial transport sets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "Links.h"
#include "PrinterModel.h"
#include "TestBytes.h"

using namespace sim::printer;
using testbytes::H;
using testbytes::Show;

namespace {

class Host {
public:
    explicit Host(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios t{};
        if (m_fd >= 0 && tcgetattr(m_fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~Host()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    bool Write(const std::string& bytes) { return write(m_fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Reads until n bytes came or ms passed.
    std::string Read(size_t n, int ms)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buffer[256];
            const ssize_t r = read(m_fd, buffer, sizeof(buffer));
            if (r > 0)
                got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }

private:
    int m_fd;
};

} // namespace

TEST(PrinterOnPty, AnswersTheHostThroughARealLine)
{
    CPtyDevice pty;
    ASSERT_TRUE(pty.Open());
    PrinterModel printer(Model("W"));
    sim::PtyLink link(pty, printer);
    Host host(pty.SlavePath());
    ASSERT_TRUE(host.Ok());
    link.Start();

    // The probe and the first identification batch, written in two pieces
    // that cut a command.
    const std::string request = H("10 04 01 10 14 07 01 1B 3D 01 1D 49 43 1D 49 01 10 14 12 00 03");
    ASSERT_TRUE(host.Write(request.substr(0, 9)));
    ASSERT_TRUE(host.Write(request.substr(9)));
    const std::string expected = H("12 10 00 00 00 5F 'KZ-W4100II' 00 0F 37 4D 43 'KZ-W4100II' 00");
    EXPECT_EQ(Show(host.Read(expected.size(), 5000)), Show(expected));

    // Print data arrives whole; power is reported on the line itself.
    ASSERT_TRUE(host.Write("receipt\n" + H("1D 56 41 00")));
    EXPECT_TRUE(printer.WaitCommands(7, 5000));
    EXPECT_EQ(printer.Jobs(), std::vector<std::string>{"receipt\n"});
    printer.SetPowerListener([&](bool on) { link.SignalPower(on); });
    printer.PowerOff();
    EXPECT_EQ(Show(host.Read(1, 5000)), Show(H("13")));
    printer.PowerOn();
    EXPECT_EQ(Show(host.Read(1, 5000)), Show(H("11")));

    // After Stop the model sends nothing more to the line.
    link.Stop();
    printer.Send(reply::InfoByte(0x01));
    printer.WaitIdle(5000);
    EXPECT_EQ(host.Read(1, 200), "");
    EXPECT_EQ(printer.Sent(), expected);
}
