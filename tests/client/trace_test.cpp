// The trace records the library sends to the log service: its banner at load
// and one line on entry and exit of every call, buffers attached as data.
#include <memory>

#include "LogSink.h"
#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::FakeDaemon;

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<TempRoot>();
        sink = std::make_unique<CLogSink>(root->Path());
        daemon = std::make_unique<FakeDaemon>(FakeDaemon::LOCAL);
        daemon->SetIoctlAnswer(PH_PORT_POWER, PHR_SUCCESS, fake::U32(0x0A0B0C0D));
        daemon->SetIoctlAnswer(PH_ID_STATE, PHR_SUCCESS, {1, 2, 3, 4, 5, 6});
        lib = std::make_unique<ClientLibrary>();
    }
    void TearDown() override
    {
        lib.reset();
        daemon.reset();
        sink.reset();
        root.reset();
    }
    // The record whose text matches, with its level and data.
    CLogSink::Message Expect(const std::string& regex)
    {
        CLogSink::Message m;
        EXPECT_TRUE(sink->WaitForText(regex, 3000, &m)) << regex;
        return m;
    }

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<CLogSink> sink;
    std::unique_ptr<FakeDaemon> daemon;
    std::unique_ptr<ClientLibrary> lib;
};

const std::string P = "0x[0-9a-f]+";  // a pointer

} // namespace

TEST_F(TraceTest, TheBannerAndTheCallsAreTraced)
{
    CLogSink::Message banner = Expect("^veltra\\.so         : 2, 0, 13, 0$");
    EXPECT_EQ(4u, banner.header.level);

    void* h = nullptr;
    ASSERT_EQ(0u, lib->Open("pipe:KZ/WQTPRT001", &h));
    EXPECT_EQ(3u, Expect("^-> Open\\('pipe:KZ/WQTPRT001', " + P + "\\)$").header.level);
    Expect("^<- Open\\('pipe:KZ/WQTPRT001', 1\\) <00000000>$");
    lib->Open("serial:x", nullptr);
    Expect("^<- Open\\('serial:x', NULL\\) <80000003>$");

    struct Case {
        uint32_t code;
        std::vector<uint8_t> in;
        unsigned long outLen;
        std::string entry;
        std::string exit;
        size_t entryData;
        size_t exitData;
    } cases[] = {
        // A 4-byte input and output show their values, no dump.
        {PH_PORT_POWER, {1, 0, 0, 0}, 4,
         "^-> Ioctl\\(1, 40060001, \\(00000001\\), 0x[0-9a-f]{8}, 4, " + P + "\\)$",
         "^<- Ioctl\\(1, 40060001, " + P + ", 4, \\(0a0b0c0d\\), 4\\) <00000000>$", 0, 0},
        // Other sizes go into the record as data.
        {PH_ID_STATE, {1, 2, 3}, 8,
         "^-> Ioctl\\(1, 40040002, " + P + ", 3, " + P + ", 8, " + P + "\\)$",
         "^<- Ioctl\\(1, 40040002, " + P + ", 3, " + P + ", 8, 6\\) <00000000>$", 3, 6},
    };
    for (const Case& c : cases) {
        sink->Clear();
        uint8_t out[8];
        unsigned long n = 0;
        EXPECT_EQ(0u, lib->Ioctl(h, c.code, (void*)c.in.data(), c.in.size(), out, c.outLen, &n));
        EXPECT_EQ(c.entryData, Expect(c.entry).data.size());
        EXPECT_EQ(c.exitData, Expect(c.exit).data.size());
    }

    sink->Clear();
    EXPECT_EQ(0u, lib->SendReceive(h, (void*)"abc", 3, nullptr, 0, 0, nullptr, 0, nullptr));
    CLogSink::Message entry = Expect("^-> SendReceive\\(1, " + P +
                                     ", 3, \\(nil\\), 00000000, 0, \\(nil\\), 0, \\(nil\\)\\)$");
    EXPECT_EQ("abc", entry.data);
    Expect("^<- SendReceive\\(1, " + P + ", 3, NULL, 00000000, 0, \\(nil\\), 0, NULL\\) <00000000>$");

    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
    Expect("^<- Unlock\\(1\\) <80010000>$");
    EXPECT_EQ(0u, lib->Lock(h, 1000));
    Expect("^-> Lock\\(1, 1000\\)$");
    // The lock grant is delivered by the queue, with its value in the line.
    Expect("^-> Event\\(1\\) " + P + "\\(" + P + ", 00010001, 00000001\\)$");
    Expect("^<- Event\\(1\\) " + P + "\\(" + P + ", 00010001\\)$");
    Expect("^\\*\\* \\(KZ/WQTPRT001\\)Event\\(0x00010001\\)$");
    EXPECT_EQ(0u, lib->Close(h));
    Expect("^<- Close\\(1\\) <00000000>$");
}
