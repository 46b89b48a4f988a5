// The printer stack in the real daemon over any transport, the simulated
// printer (tests/sim/printer) at the far end of the link and an application
// on libVeltra: a temporary root where every component was entered into the
// configuration by its own Install entry point, and a printer port
// KZ/WQTPRT001 on the transport's link.
//
// A transport brings what its link needs (StackTransport): the namespaces
// of the test process, the simulated link with the printer model behind it,
// and the port's properties. PrinterStackTest runs the rest the same way for
// every transport.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientLibrary.h"
#include "Harness.h"
#include "PHCodes.h"
#include "PrinterModel.h"
#include "Wait.h"
#include "client/ClientSupport.h"

namespace layere2e {

// The device side of one transport, for one test.
class StackTransport {
public:
    virtual ~StackTransport() = default;
    virtual std::string Name() const = 0;
    // The transport's plug-in, installed below the layers.
    virtual std::string Plugin() const = 0;
    // Before anything else: what the test process needs (a namespace). False
    // with the reason skips the test.
    virtual bool Enter(std::string* why) = 0;
    // With the daemon's root made: the link, ready for a device model and
    // for the daemon (may fail the test with an assertion).
    virtual void Prepare(CDaemonHarness& harness) = 0;
    // The printer goes behind the link, before the daemon starts.
    virtual void Attach(sim::printer::PrinterModel& printer) = 0;
    // The properties of the printer port (inside its level).
    virtual std::string PortProperties() const = 0;
    virtual std::string PortType() const = 0;
    // Whether the printer reports itself offline on this link while its
    // operator works, so that the transport may refuse every write meanwhile,
    // the completion marker after the operator's command included (whether
    // the marker goes first is a race with the transport's status reading).
    virtual bool OfflineWhileOperatorWorks() const { return false; }
    // After the daemon stopped: the printer leaves the link.
    virtual void Detach() = 0;
    // Last: undoes Enter and Prepare.
    virtual void Leave() {}
};

class Application;

class PrinterStackTest : public ::testing::Test {
protected:
    explicit PrinterStackTest(std::unique_ptr<StackTransport> transport) : m_transport(std::move(transport)) {}

    void SetUp() override;
    void TearDown() override;

    // Installs the transport and the given layers, puts the printer behind
    // the link and starts the daemon with the printer port.
    void Start(const std::vector<std::string>& layers, const std::string& model = "W",
               const std::string& behaviour = "normal");

    // Starts the stack with layers, opens the port for app, registers codes,
    // waits until the printer is identified and takes the lock (check
    // HasFatalFailure afterwards).
    void StartIdentified(Application& app, const std::vector<std::string>& layers, const std::string& model,
                         const std::string& behaviour, std::initializer_list<unsigned> codes = {});

    // Bounded waits on the printer's records.
    bool WaitPrinted(const std::string& text, int ms);
    bool WaitReceived(const std::string& bytes, int ms);

    std::unique_ptr<StackTransport> m_transport;
    std::unique_ptr<CDaemonHarness> m_harness;
    std::unique_ptr<sim::printer::PrinterModel> m_printer;

private:
    bool m_entered = false;
};

// One transport of the table the shared cases run over.
struct TransportCase {
    const char* name;
    std::function<std::unique_ptr<StackTransport>()> make;
};

// The case of transport T, named name.
template <class T>
TransportCase CaseOf(const char* name)
{
    return {name, [] { return std::unique_ptr<StackTransport>(std::make_unique<T>()); }};
}

inline std::string TransportName(const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; }
inline void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

// The cases of printer_stack_test.cpp, over the transports a test program
// instantiates them with:
//   INSTANTIATE_TEST_SUITE_P(Usb, PrinterStackCases, ::testing::Values(CaseOf<UsbTransport>("Usb")), TransportName);
class PrinterStackCases : public PrinterStackTest, public ::testing::WithParamInterface<TransportCase> {
protected:
    PrinterStackCases() : PrinterStackTest(GetParam().make()) {}
};

using clienttest::Recorder;

inline std::string CallBytes(const Recorder::Call& c) { return std::string(c.data.begin(), c.data.end()); }

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

inline std::string U32s(std::initializer_list<uint32_t> values)
{
    std::string s;
    for (uint32_t v : values)
        s += U32(v);
    return s;
}

inline uint32_t WordAt(const std::string& s, size_t at)
{
    uint32_t v = 0;
    if (s.size() >= at + 4)
        memcpy(&v, s.data() + at, 4);
    return v;
}

// The data of the calls with code, in order.
inline std::vector<std::string> DataOf(Recorder& r, unsigned code)
{
    std::vector<std::string> out;
    for (const auto& c : r.Calls())
        if (c.code == code)
            out.push_back(CallBytes(c));
    return out;
}

inline bool WaitCalls(Recorder& r, unsigned code, size_t n, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (DataOf(r, code).size() >= n)
            return true;
        r.WaitCount(r.Calls().size() + 1, 20);
    }
    return DataOf(r, code).size() >= n;
}

// True once condition holds, asked every 20 ms for at most ms.
inline bool Eventually(const std::function<bool()>& condition, int ms)
{
    return testsupport::Eventually(condition, ms, 20);
}

class Application {
public:
    explicit Application(const std::string& root)
    {
        setenv("VELTRA_ROOT", root.c_str(), 1);
        lib = std::make_unique<clienttest::ClientLibrary>();
    }
    ~Application()
    {
        if (handle != nullptr) {
            for (unsigned code : registered)
                lib->UnRegisterCallback(handle, code, &Recorder::Callback, &events);
            lib->Close(handle);
        }
    }
    unsigned Open()
    {
        return lib->Open("pipe:KZ/WQTPRT001", &handle);
    }
    void Register(std::initializer_list<unsigned> codes)
    {
        for (unsigned code : codes) {
            ASSERT_EQ(lib->RegisterCallback(handle, code, &Recorder::Callback, &events), PHR_SUCCESS);
            registered.push_back(code);
        }
    }
    // Writes a request and waits for the event with code; its data.
    std::string Ask(const std::string& request, unsigned code, unsigned* result = nullptr)
    {
        std::string bytes = request;
        unsigned long written = 0, returned = 0;
        char answer[256] = {};
        const unsigned r = lib->SendReceive(handle, &bytes[0], bytes.size(), &written, code, 3000, answer,
                                            sizeof(answer), &returned);
        if (result != nullptr)
            *result = r;
        return std::string(answer, returned < sizeof(answer) ? returned : sizeof(answer));
    }
    // A plain write; its result, the count in written.
    unsigned Write(const std::string& bytes, unsigned long* written)
    {
        std::string data = bytes;
        *written = 0;
        return lib->SendReceive(handle, &data[0], data.size(), written, 0, 0, nullptr, 0, nullptr);
    }
    // An ioctl with input and no output.
    unsigned Send(unsigned code, const std::string& in)
    {
        std::string bytes = in;
        unsigned long returned = 0;
        return lib->Ioctl(handle, code, bytes.empty() ? nullptr : &bytes[0], bytes.size(), nullptr, 0, &returned);
    }
    // The identification state, or 0 when it cannot be asked.
    uint32_t IdState()
    {
        std::string out;
        if (Query(PH_ID_STATE, &out) != PHR_SUCCESS || out.size() != 4)
            return 0;
        return WordAt(out, 0);
    }
    bool WaitIdState(uint32_t state, int ms)
    {
        return Eventually([&] { return IdState() == state; }, ms);
    }
    unsigned Query(unsigned code, std::string* out)
    {
        std::vector<char> buffer(64 * 1024);
        unsigned long returned = 0;
        const unsigned r = lib->Ioctl(handle, code, nullptr, 0, buffer.data(), buffer.size(), &returned);
        out->assign(buffer.data(), returned < buffer.size() ? returned : buffer.size());
        return r;
    }
    // PH_COMMAND_ASYNC with the given words; the output when asked for.
    unsigned Async(std::initializer_list<uint32_t> words, std::string* out = nullptr)
    {
        std::string in = U32s(words);
        std::vector<char> buffer(4096);
        unsigned long returned = 0;
        const unsigned r = lib->Ioctl(handle, PH_COMMAND_ASYNC, &in[0], in.size(), out ? buffer.data() : nullptr,
                                      out ? buffer.size() : 0, &returned);
        if (out != nullptr)
            out->assign(buffer.data(), returned < buffer.size() ? returned : buffer.size());
        return r;
    }
    // The status words of the PHE_COMMAND_ASYNC events so far (register
    // the code first).
    std::vector<uint32_t> AsyncStatuses()
    {
        std::vector<uint32_t> out;
        for (const std::string& e : DataOf(events, PHE_COMMAND_ASYNC))
            out.push_back(WordAt(e, 0));
        return out;
    }
    bool WaitAsyncStatus(uint32_t status, size_t n, int ms)
    {
        return Eventually([&] {
            const auto s = AsyncStatuses();
            return static_cast<size_t>(std::count(s.begin(), s.end(), status)) >= n;
        }, ms);
    }

    std::unique_ptr<clienttest::ClientLibrary> lib;
    void* handle = nullptr;
    Recorder events;
    std::vector<unsigned> registered;
};

} // namespace layere2e
