// Settings documents the configuration port refuses whole, what it keeps of
// those it takes, and a large one.
#include "ConfigPortTest.h"

namespace {

std::string Nested(const std::string& open, const std::string& close, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += open;
    for (size_t i = 0; i < count; ++i)
        text += close;
    return text;
}

} // namespace

// A document that names one id twice is refused before any of it is read,
// so the check and the store never read different ones; nothing changes and
// the port still opens.
TEST_F(ConfigPortTest, SettingsWithRepeatedIdsAreRefused)
{
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1", NumberProperty("BaudRate", 9600)) +
                          Port("WQTPRT002", "USB", "dev2")));
    auto config = Config();
    const std::string port = StringProperty("ConfigurationPath", "KZ/WQTPRT001") + StringProperty("PortType", "NET");
    const std::string add = StringProperty("ConfigurationPath", "KZ") + StringProperty("PortType", "USB") +
                            StringProperty("PortName", "dev9");
    const struct {
        const char* what;
        uint32_t code;
        std::string document;
    } refused[] = {
        {"set: PortType", PH_CONFIG_SET, Settings(port + StringProperty("PortType", "USB"))},
        {"set: ConfigurationPath", PH_CONFIG_SET,
         Settings(port + StringProperty("ConfigurationPath", "KZ/WQTPRT002") + NumberProperty("BaudRate", 1))},
        {"set: PortName", PH_CONFIG_SET,
         Settings(port + StringProperty("PortName", "host1") + StringProperty("PortName", "host2"))},
        {"add: PortType", PH_CONFIG_ADD_PORT, Settings(add + StringProperty("PortType", "NET"))},
        {"add: ConfigurationPath", PH_CONFIG_ADD_PORT,
         Settings(add + StringProperty("ConfigurationPath", "KZ/WQTPRT009"))},
        {"add: PortName", PH_CONFIG_ADD_PORT, Settings(add + StringProperty("PortName", "dev2"))},
    };
    const std::string before = PropertiesFile();
    for (const auto& r : refused) {
        Bytes output;
        EXPECT_EQ(config->Ioctl(r.code, Packed(r.document), &output), PHR_INVALID_CONFIGURATION) << r.what;
        EXPECT_EQ(PropertiesFile(), before) << r.what;
    }
    auto user = OpenLocal("KZ/WQTPRT001");
    ASSERT_EQ(config->Close(), PHR_SUCCESS);
}

// A document past the bounds is refused as a parameter error and leaves the
// file as it was; of one within them only the properties are stored; a
// change of 20,000 properties is taken.
TEST_F(ConfigPortTest, SettingsDocumentsAreBoundedAndTidied)
{
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1")));
    auto config = Config();
    const std::string before = PropertiesFile();
    std::string path = "unchanged";
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", Nested("<a>", "</a>", 3000)), &path),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(path, "");
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(Settings(StringProperty("ConfigurationPath", "KZ/WQTPRT001") +
                                                           StringProperty("PortType", "NET") +
                                                           Nested("<type value=\"x\">", "</type>", 3000)))),
              PHR_INVALID_PARAMETER);
    EXPECT_TRUE(PropertiesFile() == before) << "the file changed, now " << PropertiesFile().size() << " bytes";

    EXPECT_EQ(Add(*config,
                  DeviceSettings("KZ", "USB", "dev1",
                                 "<a><b/>" + StringProperty("Hidden", "1") + "</a><!-- note -->" +
                                     Level("Sub", StringProperty("Deep", "1")) + NumberProperty("Timeout", 30)),
                  &path),
              PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT002");
    EXPECT_EQ(StoredProperties("KZ/WQTPRT002"),
              (std::map<std::string, std::string>{{"PortType", "USB"}, {"PortName", "dev1"}, {"Timeout", "30"}}));
    EXPECT_EQ(StoredChildren("KZ/WQTPRT002"), std::vector<std::string>{"Sub"});
    const std::string file = PropertiesFile();
    EXPECT_EQ(file.find("Hidden"), std::string::npos);
    EXPECT_EQ(file.find("note"), std::string::npos);

    std::string many = StringProperty("ConfigurationPath", "KZ/WQTPRT001") + StringProperty("PortType", "NET");
    for (int i = 0; i < 20000; ++i)
        many += NumberProperty("P" + std::to_string(i), i);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(Settings(many))), PHR_SUCCESS);
    const auto stored = StoredProperties("KZ/WQTPRT001");
    EXPECT_EQ(stored.size(), 20002u);
    EXPECT_EQ(stored.at("P19999"), "19999");
}
