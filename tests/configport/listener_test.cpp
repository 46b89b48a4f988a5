// The listener query and the notices of configuration ports, which only the
// daemon itself sends: the daemon's objects in process, with connections that
// record the events they are given.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PHCodes.h"
#include "PHConnection.h"
#include "PHString.h"

namespace {

using Events = std::vector<std::pair<uint32_t, std::string>>;

class CRecorder : public CPHConnection {
public:
    ~CRecorder() override { Close(); }

    void HandleCallback(uint32_t code, CData payload) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.emplace_back(code, std::string(reinterpret_cast<const char*>(payload.GetBuffer()), payload.GetLength()));
    }

    Events Take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Events events;
        events.swap(m_events);
        return events;
    }

private:
    std::mutex m_mutex;
    Events m_events;
};

uint32_t Ioctl(CPHConnection& connection, uint32_t code, CData input = CData())
{
    CData output;
    return connection.Ioctl(code, input, output);
}

std::string Bytes(const CData& data)
{
    return std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength());
}

} // namespace

// A configuration port has a listener when it, or a root configuration port,
// has a connection registered for the notice in either width; a notice
// reaches exactly those ports, UCS-2 where the wide code is registered.
TEST(ConfigurationListeners, RootAndOwnPortsHearNotices)
{
    CRecorder root;
    CRecorder named;
    CRecorder other;
    ASSERT_EQ(root.Open(""), PHR_SUCCESS);
    ASSERT_EQ(named.Open("KZ"), PHR_SUCCESS);
    ASSERT_EQ(other.Open("WY"), PHR_SUCCESS);

    EXPECT_EQ(Ioctl(named, PH_CONFIG_HAS_LISTENER), PHR_COMMUNICATION_ERROR);
    other.RegisterCallback(PHE_CONFIG_NOTIFY);
    EXPECT_EQ(Ioctl(named, PH_CONFIG_HAS_LISTENER), PHR_COMMUNICATION_ERROR);
    EXPECT_EQ(Ioctl(other, PH_CONFIG_HAS_LISTENER), PHR_SUCCESS);
    root.RegisterCallback(PHE_CONFIG_NOTIFY | PH_WIDE_BIT);
    EXPECT_EQ(Ioctl(named, PH_CONFIG_HAS_LISTENER), PHR_SUCCESS);

    named.RegisterCallback(PHE_CONFIG_NOTIFY);
    EXPECT_EQ(Ioctl(named, PH_CONFIG_NOTIFY | PH_WIDE_BIT, CPHString::PackString("KZ/P1", 1)), PHR_SUCCESS);
    EXPECT_EQ(root.Take(), (Events{{PHE_CONFIG_NOTIFY | PH_WIDE_BIT, Bytes(CPHString::PackString("KZ/P1", 1))}}));
    EXPECT_EQ(named.Take(), (Events{{PHE_CONFIG_NOTIFY, Bytes(CPHString::PackString("KZ/P1", 0))}}));
    EXPECT_TRUE(other.Take().empty());

    // From a root configuration port the notice reaches the root ones only.
    EXPECT_EQ(Ioctl(root, PH_CONFIG_NOTIFY, CPHString::PackString("KZ/P2", 0)), PHR_SUCCESS);
    EXPECT_EQ(root.Take().size(), 1u);
    EXPECT_TRUE(named.Take().empty());

    root.UnregisterCallback(PHE_CONFIG_NOTIFY | PH_WIDE_BIT);
    EXPECT_EQ(Ioctl(root, PH_CONFIG_HAS_LISTENER), PHR_COMMUNICATION_ERROR);
    EXPECT_EQ(Ioctl(named, PH_CONFIG_HAS_LISTENER), PHR_SUCCESS);
    named.UnregisterCallback(PHE_CONFIG_NOTIFY);
    EXPECT_EQ(Ioctl(named, PH_CONFIG_HAS_LISTENER), PHR_COMMUNICATION_ERROR);
}
