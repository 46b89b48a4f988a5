// Modem lines for pseudo-terminals, which have none.
//
// The state lives in a small file the test creates and maps. The layer
// answers TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC for registered pty
// slaves (DSR, CTS, DCD and RI are inputs the test sets; DTR and RTS are
// outputs it records with their times), records the settings applied to
// them, and holds output back while CTS is
// down and the line's settings ask for hardware flow control (CRTSCTS), as a
// UART would. It can also make writes to a line fail for a while, count its
// output queue, drop CTS once a number of bytes went out (a device whose
// buffer filled) and show the line with a UART's device number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ModemSim {

constexpr int kMaxLines = 4;

struct Transition {
    uint64_t nanoseconds;  // monotonic clock
    uint32_t outputs;      // DTR and RTS after the change
};

// Creates (or empties) the state file and maps it into this process.
bool Create(const std::string& file);

// Forgets every registered line.
void Reset();

// Registers the device (a pty slave, found by its device number) as line
// index; outputs start with DTR and RTS up, inputs as given.
bool AddLine(int index, const std::string& devicePath, uint32_t inputs);
void SetInputs(int index, uint32_t inputs);
std::vector<Transition> Transitions(int index);
// The next `reads` TIOCMGET answers of the line show the lines in `down`
// dropped; then they are back as set. A drop shorter than any pace the test
// could keep.
void Glitch(int index, uint32_t down, uint32_t reads);
// For the next ms milliseconds every write to the line fails with error,
// while the line still shows writable: a fault the driver reports on each
// attempt.
void FailWrites(int index, int error, uint32_t ms);
// TIOCOUTQ on the line answers the bytes written to it that its device has
// not taken yet, as a UART's output queue holds what it has not sent;
// taken(context) tells how many bytes the device has taken so far. Both ends
// are in this process. (What waits at the pty master cannot tell: the
// kernel moves written bytes there a little later.)
void CountOutputQueue(int index, uint64_t (*taken)(void*), void* context);
// The line's device number shows a UART's driver rather than the
// pseudo-terminal's (fstat through the seam), as a /dev/ttyS line has.
void ShowAsUart(int index);
// After that many more bytes written to the line, its device drops CTS (its
// receive buffer is full) and keeps it down until the test raises it.
void DropCtsAfter(int index, uint64_t bytes);
// Number of TIOCMGET answers given for the line so far.
uint32_t Reads(int index);
// The control flags (c_cflag) of the last setting applied to the line. A pty
// keeps the speed, stop bits and CRTSCTS of a setting but always reports
// eight data bits without parity, so these two are read here.
bool LastControlFlags(int index, uint32_t* flags);
void RecordSetting(int index, uint32_t controlFlags);

// Used by the simulated serial-line calls (SimSerialLine.h): the line
// registered for a descriptor, or -1.
int LineOf(int fd);
bool Active();
bool OutputHeld(int fd, int index);
// The error a write to the line fails with now, or 0.
int WriteFault(int index);
// TIOCOUTQ of the line, when its queue is counted.
bool OutputQueue(int index, int* bytes);
// Bytes a write put on the line.
void Written(int index, size_t bytes);
// The device number the line shows: its own, or a UART's.
bool ShownAsUart(int index);
int Control(int index, unsigned long request, int* argument);

} // namespace ModemSim
