// Simulated parallel ports behind the ppdev seam (Platform::IParportCalls),
// and a program runner that records what it is asked to run (the
// Platform::IProgramCalls seam) without running anything.
//
// The state of up to four ports lives in a file the test creates and maps;
// a daemon started by the test maps the same file (the library preloaded
// into it finds it through VELTRA_PARPORT_SIM and puts the simulation in
// place), so one test drives the device and reads what the transport did, in
// its own process or in the daemon's.
//
// Each port plays the kernel's side as ppdev does: device files are opened
// for real (the test gives them "/dev/parportN" names in a private mount
// namespace) and mapped to port N; one descriptor at a time holds the claim,
// a second claim on the same descriptor and a release without a claim fail
// with EINVAL, and every other request needs the claim. Status bytes come
// from a small device model; data written in compatibility mode is recorded,
// data the test queues is read in nibble mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace ParportSim {

constexpr int kPorts = 4;
// The variable naming the state file for a process the test starts.
constexpr const char* kStateVariable = "VELTRA_PARPORT_SIM";

struct Model {
    bool power = true;      // answers IEEE 1284 negotiation
    bool offline = false;   // deselected: busy, error
    bool paperOut = false;  // paper end: busy, error
    bool busy = false;      // busy line asserted
    bool operator==(const Model& o) const
    {
        return power == o.power && offline == o.offline && paperOut == o.paperOut && busy == o.busy;
    }
};
// The status byte a device in that state shows (nBUSY 0x80, PE 0x20,
// SELECT 0x10, nERROR 0x08, nACK 0x40).
uint8_t StatusOf(const Model& model);

// Creates (or empties) the state file and maps it into this process.
bool Create(const std::string& file);
// Maps an existing state file.
bool Attach(const std::string& file);
void Detach();

// Puts the simulated ppdev calls and program runner in place of the
// system's, and the system's back.
void Install();
void Uninstall();

void SetModel(int port, const Model& model);
Model GetModel(int port);
// Bytes the device sends back, read in nibble mode.
void QueueInput(int port, const std::string& bytes);
// Bytes the device has not sent yet are dropped (it was switched off).
void ClearInput(int port);
// Bytes written to the device so far (from the offset on).
std::string Written(int port);
std::string Written(int port, size_t from);
// Most bytes one write takes (default: all); 0 stalls the device.
void SetWriteChunk(int port, uint32_t bytes);
// The device stalls once it has taken this many bytes in all.
void StallAfter(int port, uint32_t bytes);
// The next count opens (or claims) of the port fail with error.
void FailOpens(int port, uint32_t count, int error);
void FailClaims(int port, uint32_t count, int error);
// The next count negotiations of the port to mode fail with EIO.
void FailNegotiations(int port, int mode, uint32_t count);
void SetControl(int port, uint8_t control);

bool Claimed(int port);
int Mode(int port);
uint32_t OpenFiles(int port);
uint32_t StatusReads(int port);
uint32_t Claims(int port);
struct ControlWrite {
    uint8_t value;
    uint64_t nanoseconds;  // monotonic clock
};
std::vector<ControlWrite> ControlWrites(int port);

// Every claim, release, open, close, negotiation failure, time-out setting,
// control access, write and raw request, one line each ("claim 0",
// "settime 0 0 2000000", ...), in order.
std::string Trace();
void ClearTrace();

// Programs run through the platform, each as its arguments joined by
// blanks; they are not started. A run answers status, or -1 with error when
// error is not 0, after delayMs.
std::vector<std::string> Runs();
void SetRunResult(int status, int error, uint32_t delayMs);

} // namespace ParportSim
