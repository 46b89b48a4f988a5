// A printer stack in the real daemon over the serial transport: a temporary
// root where every component was entered into the configuration by its own
// Install entry point, a pty named /dev/ttyS7 in a private mount namespace,
// and the simulated printer at the far end of the pty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "Harness.h"
#include "Links.h"
#include "PHCodes.h"
#include "PrinterModel.h"
#include "PtyDevice.h"
#include "client/ClientSupport.h"

class LayerSerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the serial transport and the given layers, starts the printer
    // and then the daemon with a printer port KZ/WQTPRT001 on the line.
    void Start(const std::vector<std::string>& layers, const std::string& model = "W",
               const std::string& behaviour = "normal");

    std::unique_ptr<CDaemonHarness> m_harness;
    CPtyDevice m_pty;
    std::unique_ptr<sim::printer::PrinterModel> m_printer;
    std::unique_ptr<sim::PtyLink> m_link;  // stops before the printer goes
};

namespace layere2e {

using clienttest::Recorder;

inline std::string Bytes(const Recorder::Call& c) { return std::string(c.data.begin(), c.data.end()); }

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The data of the calls with code, in order.
inline std::vector<std::string> DataOf(Recorder& r, unsigned code)
{
    std::vector<std::string> out;
    for (const auto& c : r.Calls())
        if (c.code == code)
            out.push_back(Bytes(c));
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
        uint32_t v;
        memcpy(&v, out.data(), 4);
        return v;
    }
    bool WaitIdState(uint32_t state, int ms)
    {
        for (int waited = 0; waited < ms; waited += 50) {
            if (IdState() == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return IdState() == state;
    }
    unsigned Query(unsigned code, std::string* out)
    {
        std::vector<char> buffer(64 * 1024);
        unsigned long returned = 0;
        const unsigned r = lib->Ioctl(handle, code, nullptr, 0, buffer.data(), buffer.size(), &returned);
        out->assign(buffer.data(), returned < buffer.size() ? returned : buffer.size());
        return r;
    }

    std::unique_ptr<clienttest::ClientLibrary> lib;
    void* handle = nullptr;
    Recorder events;
    std::vector<unsigned> registered;
};

} // namespace layere2e
