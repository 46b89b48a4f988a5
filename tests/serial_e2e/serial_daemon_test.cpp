// A printer and a display on one serial line, reached through the daemon's
// request protocol.
#include <pugixml.hpp>

#include <string>

#include "PropertyHandler.h"
#include "RawClient.h"
#include "client/ClientSupport.h"
#include "SerialDaemonTest.h"

namespace {

// Builds the payload from iterators, so NUL bytes inside the string are kept.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A receipt: initialise, text with CR LF, bold, a cut; every control byte but
// XON and XOFF, which carry flow control on this line.
std::string Receipt()
{
    // The literal is split after \x1b because E is a hex digit and would otherwise be read as part
    // of the escape.
    std::string r = "\x1b@STORE 0042\r\n\x1b" "E\x01TOTAL   12.50\x1b" "E\x00\r\n";
    // Adds thirty of the thirty-two control bytes, among them NUL, CR, LF and ESC: a line that
    // still translated or interpreted input or output would alter or swallow some of them, and the
    // comparison at the device would fail.
    for (int c = 0; c < 0x20; ++c)
        if (c != 0x11 && c != 0x13)
            r += static_cast<char>(c);
    r += std::string("\x1d" "V\x41\x03", 4);
    return r;
}

} // namespace

TEST_F(SerialDaemonTest, ReceiptGoesOutUnchangedAndTheReplyComesBackAsAnEvent)
{
    // The properties have to be written before Start, since the daemon is to come up with this
    // port configured.
    m_harness->WriteProperties(Properties(SerialPort("KZ", "WQTPRT001")));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    auto client = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    // Registered before anything is sent to the host, so the reply further down cannot arrive
    // ahead of the registration.
    ASSERT_EQ(client->Register(PHE_PORT_DATA), PHR_SUCCESS);
    ASSERT_EQ(client->Lock(), PHR_SUCCESS);

    const std::string receipt = Receipt();
    uint32_t written = 0;
    ASSERT_EQ(client->Write(Of(receipt), &written), PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    // WaitReceived returns once at least this many bytes are in; the equality check after it is
    // what catches changed or surplus bytes.
    ASSERT_TRUE(m_device->WaitReceived(receipt.size(), 3000));
    EXPECT_EQ(m_device->Received(), receipt);

    // The length is given because the reply holds two NUL bytes, and a plain literal would end at
    // the first of them.
    const std::string reply("\x14\x00\x00\x0f\x0d", 5);  // a status with a CR in it
    ASSERT_TRUE(m_device->Send(reply));
    std::string got;
    RawEvent event;
    // The line may deliver the five bytes in several events, so payloads are joined until the
    // length is reached. The size is tested before WaitEvent, so a complete reply costs no further
    // wait; ten events or one wait of three seconds without an event end the loop.
    for (int i = 0; i < 10 && got.size() < reply.size() && client->WaitEvent(PHE_PORT_DATA, &event, 3000); ++i)
        got += Str(event.payload);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(client->Unlock(), PHR_SUCCESS);
    EXPECT_EQ(client->Close(), PHR_SUCCESS);
}

TEST_F(SerialDaemonTest, PrinterAndDisplayShareTheLine)
{
    m_harness->WriteProperties(Properties(SerialPort("KZ", "WQTPRT001") + SerialPort("WY", "WQTPRT001")));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    // Applications with lock keys hold the printer and the display together.
    auto printer = CRawClient::ConnectLocal(m_harness->SocketPath());
    auto display = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_TRUE(printer && display);
    // The two names differ in class and in lock key, and with the keys both Lock calls below
    // succeed at once. The next test opens the same ports without keys and sees the second lock
    // refused.
    ASSERT_EQ(printer->Open("KZ/WQTPRT001?pos"), PHR_SUCCESS);
    ASSERT_EQ(display->Open("WY/WQTPRT001?pole"), PHR_SUCCESS);
    ASSERT_EQ(printer->Lock(), PHR_SUCCESS);
    ASSERT_EQ(display->Lock(), PHR_SUCCESS);
    ASSERT_EQ(printer->Write(Of("AB")), PHR_SUCCESS);
    ASSERT_EQ(display->Write(Of("CD")), PHR_SUCCESS);
    ASSERT_EQ(printer->Write(Of("EF")), PHR_SUCCESS);
    // AB goes out with no prefix, since the printer is the device selected at first. The change to
    // the display puts ESC = 2 before CD, and the change back puts ESC = 1 before EF: 2 + 3 + 2 +
    // 3 + 2 = 12 bytes. The literals are split because C and E would extend the hex escapes.
    const std::string expected = "AB\x1b=\x02" "CD\x1b=\x01" "EF";
    ASSERT_TRUE(m_device->WaitReceived(expected.size(), 3000));
    EXPECT_EQ(m_device->Received(), expected);
}

TEST_F(SerialDaemonTest, LineFreedByThePrinterPassesToTheWaitingDisplay)
{
    m_harness->WriteProperties(Properties(SerialPort("KZ", "WQTPRT001") + SerialPort("WY", "WQTPRT001")));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    auto printer = CRawClient::ConnectLocal(m_harness->SocketPath());
    auto display = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_TRUE(printer && display);
    ASSERT_EQ(printer->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(display->Open("WY/WQTPRT001"), PHR_SUCCESS);
    // The display registers before it asks for the lock, so the later grant cannot be missed.
    ASSERT_EQ(display->Register(PHE_CONNECTION_CONTROL), PHR_SUCCESS);
    ASSERT_EQ(printer->Lock(), PHR_SUCCESS);
    // The line is held by the printer: the display's request waits.
    EXPECT_EQ(display->Lock(), PHR_PORT_BUSY);
    // The printer lets go; the line tells the display's port, which is then
    // granted the lock.
    ASSERT_EQ(printer->Unlock(), PHR_SUCCESS);
    RawEvent event;
    bool owned = false;
    // Connection events that carry another state are passed over. The size is checked before
    // WordAt reads the first word, and up to five events are looked at.
    for (int i = 0; i < 5 && !owned && display->WaitEvent(PHE_CONNECTION_CONTROL, &event, 3000); ++i)
        owned = event.payload.size() == 4 && WordAt(event.payload, 0) == PH_LOCK_STATE_OWNED;
    ASSERT_TRUE(owned);
    ASSERT_EQ(display->Write(Of("hi")), PHR_SUCCESS);
    // Five bytes: three for the sequence that selects the display, two for the text.
    ASSERT_TRUE(m_device->WaitReceived(5, 3000));
    EXPECT_EQ(m_device->Received(), "\x1b=\x02hi");
    // The lock has really moved: the printer, which held it first, is now the one refused.
    EXPECT_EQ(printer->Lock(), PHR_PORT_BUSY);
}

// An application prints through libVeltra: opens the serial printer by its
// "pipe:" name, locks it, writes a receipt that reaches the device byte for
// byte, and hears the device through its callback and in SendReceive.
TEST_F(SerialDaemonTest, ApplicationPrintsAReceiptThroughTheClientLibrary)
{
    m_harness->WriteProperties(Properties(SerialPort("KZ", "WQTPRT001")));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    // Points the client library at this test's daemon, and is set before the library object
    // exists. The last argument replaces a value left in the environment by an earlier test.
    setenv("VELTRA_ROOT", m_harness->Root().c_str(), 1);
    clienttest::ClientLibrary lib;
    void* handle = nullptr;
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
    clienttest::Recorder replies;
    ASSERT_EQ(lib.RegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    ASSERT_EQ(lib.Lock(handle, 5000), PHR_SUCCESS);

    // Not const, because &receipt[0] is handed over as a pointer to writable characters.
    std::string receipt = Receipt();
    unsigned long written = 0;
    // With no event, no timeout and no answer buffer the call is a plain write, and only the count
    // of bytes written comes back.
    ASSERT_EQ(lib.SendReceive(handle, &receipt[0], receipt.size(), &written, 0, 0, nullptr, 0, nullptr),
              PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    ASSERT_TRUE(m_device->WaitReceived(receipt.size(), 3000));
    EXPECT_EQ(m_device->Received(), receipt);

    // The device's status reaches the callback unchanged.
    const std::string status("\x14\x0d\x00\x0f", 4);
    // Four bytes with a CR and a NUL among them: a callback path that handled the data as text
    // would cut or change it.
    ASSERT_TRUE(m_device->Send(status));
    EXPECT_EQ(replies.WaitBytes(status.size(), 5000), status);

    // A request whose answer SendReceive waits for.
    m_device->AddReply("\x10\x04\x01", "\x16");
    // The simulated device answers when the bytes received so far end in this request, so the
    // receipt sent earlier does not get in the way.
    std::string request = "\x10\x04\x01";
    char answer[16] = {};
    unsigned long answered = 0;
    // Writes the request and waits up to three seconds for port data, which lands in answer with
    // its length in answered.
    ASSERT_EQ(lib.SendReceive(handle, &request[0], request.size(), &written, PHE_PORT_DATA, 3000, answer,
                              sizeof(answer), &answered),
              PHR_SUCCESS);
    // Built from the reported length, so the check holds only if exactly one byte came back.
    EXPECT_EQ(std::string(answer, answered), "\x16");

    EXPECT_EQ(lib.Unlock(handle), PHR_SUCCESS);
    // Takes the same function and context as the registration. It has to come before the recorder,
    // a local of this test, goes out of scope.
    EXPECT_EQ(lib.UnRegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
}

namespace {

// The one string of an 8-bit packed reply.
std::string Unpacked(const Bytes& packed)
{
    // Cuts at the first NUL; find gives npos when there is none, and substr then returns the whole
    // string.
    std::string s(packed.begin(), packed.end());
    return s.substr(0, s.find('\0'));
}

// Collects the option values in document order, so the comparisons below check the order too. A
// choice that was not found is a null node without children and gives an empty list.
std::vector<std::string> OptionsOf(const pugi::xml_node& choice)
{
    std::vector<std::string> out;
    for (pugi::xml_node o : choice.children("option"))
        out.push_back(o.attribute("value").value());
    return out;
}

} // namespace

// The serial documents through the configuration port: a printer added on a
// free line, its display added on the same line, both completed by the
// transport, and the printer then used.
TEST_F(SerialDaemonTest, SerialPortsAddedThroughTheConfigurationPort)
{
    // No ports are configured at the start; the two used below come into being through requests to
    // the running daemon.
    m_harness->WriteProperties(Properties(""));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    auto config = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->Open(""), PHR_SUCCESS);

    Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("KZ"), &output), PHR_SUCCESS);
    pugi::xml_document add;
    ASSERT_TRUE(add.load_string(Unpacked(output).c_str())) << Unpacked(output);
    // Looks at the first option of the choice. In pugixml a failed lookup gives a null node, so a
    // missing element shows up as a failed comparison below rather than a crash.
    const pugi::xml_node com =
        add.child("xmlroot").find_child_by_attribute("choice", "id", "PortType").child("option");
    EXPECT_STREQ(com.attribute("value").value(), "COM");
    // The two names follow from the line numbers 6 and 7 that SetUp put into the driver file.
    EXPECT_EQ(OptionsOf(com.find_child_by_attribute("choice", "id", "PortName")),
              (std::vector<std::string>{"/dev/ttyS6", "/dev/ttyS7"}));

    // Reading the document above was done without the lock; it is taken ahead of the first change
    // and kept to the end of the test.
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    // Leaves out BaudRate on purpose of the check below, where the stored value of 38400 shows
    // that the transport filled it in.
    const std::string printer = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ") +
                                StringProperty("PortType", "COM") + StringProperty("PortName", "/dev/ttyS7") +
                                NumberProperty("FlowControl", 1) + "</xmlroot>";
    ASSERT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT, Packed(printer), &output), PHR_SUCCESS);
    // The reply is the path of the new port, whose name the request did not give.
    EXPECT_EQ(Unpacked(output), "KZ/WQTPRT001");

    // The display joins the printer's line, which its add document offers.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("WY"), &output), PHR_SUCCESS);
    pugi::xml_document addDisplay;
    ASSERT_TRUE(addDisplay.load_string(Unpacked(output).c_str()));
    const pugi::xml_node kind = addDisplay.child("xmlroot")
                                    .find_child_by_attribute("choice", "id", "PortType")
                                    .child("option")
                                    .find_child_by_attribute("choice", "id", "AddNewPortType");
    // The printer's line is offered one level down: the option "indirect" of AddNewPortType holds
    // a choice of configuration paths.
    const pugi::xml_node linked =
        kind.find_child_by_attribute("option", "value", "indirect").find_child_by_attribute("choice", "id",
                                                                                            "ConfigurationPath");
    // The path offered is the printer's port name under the display's class, and it goes back
    // unchanged in the add request.
    EXPECT_EQ(OptionsOf(linked), std::vector<std::string>{"WY/WQTPRT001"});
    const std::string display = "<xmlroot>" + StringProperty("ConfigurationPath", "WY/WQTPRT001") +
                                StringProperty("PortType", "COM") + StringProperty("PortName", "/dev/ttyS7") +
                                "</xmlroot>";
    ASSERT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT, Packed(display), &output), PHR_SUCCESS);
    EXPECT_EQ(Unpacked(output), "WY/WQTPRT001");

    // Both completed and in step.
    {
        // Reads the stored properties directly instead of asking the daemon, and the block
        // destroys the handler before the next request.
        CPropertyHandler properties(m_harness->PropertiesPath().c_str());
        unsigned value = 0;
        EXPECT_TRUE(properties.Get("KZ/WQTPRT001/BaudRate", &value) && value == 38400);
        EXPECT_TRUE(properties.Get("WY/WQTPRT001/BaudRate", &value) && value == 38400);
        // The display's request named no flow control, so this value, equal to the printer's, was
        // supplied when the port was added.
        EXPECT_TRUE(properties.Get("WY/WQTPRT001/FlowControl", &value) && value == 1);
        std::string power;
        EXPECT_TRUE(properties.Get("WY/WQTPRT001/PowerValues", &power));
        EXPECT_EQ(power, "ON - OFFLINE");
    }

    // Asks for the document of one existing port, where the requests above asked for a whole
    // class.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    pugi::xml_document configure;
    ASSERT_TRUE(configure.load_string(Unpacked(output).c_str()));
    EXPECT_STREQ(configure.child("xmlroot")
                     .find_child_by_attribute("ui", "language", "en")
                     .attribute("label")
                     .value(),
                 "Configure Serial Port /dev/ttyS7");

    // A second client uses the new printer while config still holds its own lock, and without a
    // restart of the daemon.
    auto user = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(user->Lock(), PHR_SUCCESS);
    ASSERT_EQ(user->Write(Of("ok")), PHR_SUCCESS);
    ASSERT_TRUE(m_device->WaitReceived(2, 3000));
    EXPECT_EQ(m_device->Received(), "ok");
}
