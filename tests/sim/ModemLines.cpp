/*
 * Holds the modem-line state behind the intercepted system calls. Create maps the state, AddLine
 * registers a pty slave by its device number, and from then on LineOf ties a descriptor to its
 * line. The test sets inputs and faults while the intercepted calls read them and record outputs
 * and settings, all through atomics and without a lock, so the order of stores matters in several
 * places. Output queues are kept outside the mapping, since their function and context pointers
 * are valid only in this process.
 */
#include "ModemLines.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "SharedFile.h"

namespace ModemSim {

namespace {

constexpr uint32_t kLogSize = 256;
constexpr uint32_t kInputs = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG;
constexpr uint32_t kOutputs = TIOCM_DTR | TIOCM_RTS;

// Lies in mapped memory that is cast to this type and never constructed, so its members must work
// without a constructor and must not be pointers.
struct LineState {
    std::atomic<uint64_t> rdev;  // 0: unused
    std::atomic<uint32_t> inputs;
    std::atomic<uint32_t> outputs;
    std::atomic<uint32_t> transitions;
    std::atomic<uint32_t> reads;
    std::atomic<uint32_t> glitchDown;    // lines shown dropped ...
    std::atomic<uint32_t> glitchReads;   // ... for this many more reads
    std::atomic<uint32_t> settings;      // settings applied so far
    std::atomic<uint32_t> controlFlags;  // c_cflag of the last one
    std::atomic<int32_t> writeError;     // writes fail with it ...
    std::atomic<uint64_t> writeErrorUntil;  // ... until then (monotonic ns)
    std::atomic<uint32_t> uart;             // shows a UART's device number
    std::atomic<int64_t> ctsLeft;           // bytes until the device drops CTS; 0: never
    Transition log[kLogSize];
};

struct State {
    LineState lines[kMaxLines];
};

std::atomic<State*> g_state{nullptr};
// The lines' output queues, counted in this process: bytes written to the
// line, and the bytes its device has taken.
struct Queue {
    std::atomic<uint64_t (*)(void*)> taken{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint64_t> written{0};
};
// Index for index the same lines as in State.
Queue g_queues[kMaxLines];

uint64_t Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

State* GetState() { return g_state.load(); }

// The common guard: null before Create and for an index outside 0 to 3. It does not tell whether
// the line is registered.
LineState* Line(int index)
{
    State* s = GetState();
    return (s != nullptr && index >= 0 && index < kMaxLines) ? &s->lines[index] : nullptr;
}

// Stores the new outputs and logs them only if they differ from the old ones, so raising DTR twice
// leaves one transition.
void Record(LineState* line, uint32_t outputs)
{
    const uint32_t before = line->outputs.exchange(outputs);
    if (before == outputs)
        return;
    // The count keeps growing while the slot wraps: change number 256, counted from zero,
    // overwrites slot 0.
    const uint32_t n = line->transitions.fetch_add(1);
    line->log[n % kLogSize] = Transition{Now(), outputs};
}

} // namespace

bool Create(const std::string& file)
{
    void* p = sim::MapSharedFile(file, sizeof(State), true);
    if (p == nullptr)
        return false;
    g_state = static_cast<State*>(p);
    return true;
}

void Reset()
{
    // Stops the queue counts, which refer to devices of the test that is ending.
    for (Queue& queue : g_queues)
        queue.taken = nullptr;
    if (State* s = GetState())
        for (LineState& line : s->lines)
            line.rdev = 0;
}

bool AddLine(int index, const std::string& devicePath, uint32_t inputs)
{
    LineState* line = Line(index);
    struct stat st;
    // Refuses a bad index, a state not yet created, and a path that is not a character device.
    if (line == nullptr || stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    line->inputs = inputs & kInputs;
    // Set directly and not through Record, so the initial state does not appear as a transition.
    line->outputs = kOutputs;
    line->transitions = 0;
    line->reads = 0;
    line->glitchDown = 0;
    line->glitchReads = 0;
    line->settings = 0;
    line->writeError = 0;
    line->writeErrorUntil = 0;
    line->uart = 0;
    line->ctsLeft = 0;
    // Stored last: with it LineOf begins to find an unused slot, and by then the other fields hold
    // their starting values.
    line->rdev = static_cast<uint64_t>(st.st_rdev);
    return true;
}

void SetInputs(int index, uint32_t inputs)
{
    if (LineState* line = Line(index))
        line->inputs = inputs & kInputs;
}

void Glitch(int index, uint32_t down, uint32_t reads)
{
    if (LineState* line = Line(index)) {
        // The mask goes in before the count, because Control looks at the count first and then
        // applies the mask.
        line->glitchDown = down;
        line->glitchReads = reads;
    }
}

void FailWrites(int index, int error, uint32_t ms)
{
    if (LineState* line = Line(index)) {
        line->writeError = error;
        // Widened before multiplying, since 5000 ms is 5000000000 ns and does not fit in 32 bits.
        line->writeErrorUntil = Now() + uint64_t(ms) * 1000000u;
    }
}

void CountOutputQueue(int index, uint64_t (*taken)(void*), void* context)
{
    if (index < 0 || index >= kMaxLines)
        return;
    Queue& queue = g_queues[index];
    // Cleared first, so the count is off while context and baseline change, and set again only
    // when both are in place.
    queue.taken = nullptr;
    queue.context = context;
    // Starts level with the device, so the queue begins empty. If 40 bytes were taken before, 10
    // more written give 50, and once the device has taken 44 the queue shows 6.
    queue.written = taken(context);
    queue.taken = taken;
}

bool OutputQueue(int index, int* bytes)
{
    if (index < 0 || index >= kMaxLines || Line(index) == nullptr)
        return false;
    Queue& queue = g_queues[index];
    // A local copy, so that the pointer tested for null is also the one called.
    uint64_t (*const taken)(void*) = queue.taken;
    if (taken == nullptr)
        return false;
    // The device may take bytes before their write has been counted.
    const uint64_t out = taken(queue.context);
    // The comparison below gives 0 when the device is ahead; the unsigned difference would wrap to
    // a huge number.
    const uint64_t in = queue.written;
    *bytes = in > out ? static_cast<int>(in - out) : 0;
    return true;
}

void Written(int index, size_t bytes)
{
    if (index >= 0 && index < kMaxLines && g_queues[index].taken != nullptr)
        g_queues[index].written += bytes;
    LineState* line = Line(index);
    if (line == nullptr)
        return;
    // Counts down to zero without going below. On success left still holds the value before the
    // subtraction: with 10 bytes to go, writes of 4 and 6 see 10 and then 6, and only the second
    // reaches its limit and drops CTS. Zero means no countdown and skips the loop.
    int64_t left = line->ctsLeft.load();
    while (left > 0 && !line->ctsLeft.compare_exchange_weak(left, std::max<int64_t>(left - int64_t(bytes), 0))) {
    }
    if (left > 0 && left <= int64_t(bytes))
        line->inputs &= ~uint32_t(TIOCM_CTS);
}

void ShowAsUart(int index)
{
    if (LineState* line = Line(index))
        line->uart = 1;
}

bool ShownAsUart(int index)
{
    LineState* line = Line(index);
    return line != nullptr && line->uart != 0;
}

void DropCtsAfter(int index, uint64_t bytes)
{
    if (LineState* line = Line(index))
        line->ctsLeft = static_cast<int64_t>(bytes);
}

int WriteFault(int index)
{
    LineState* line = Line(index);
    // An expired fault needs no clearing, since the deadline alone ends it.
    if (line == nullptr || line->writeError == 0 || Now() >= line->writeErrorUntil)
        return 0;
    return line->writeError;
}

std::vector<Transition> Transitions(int index)
{
    std::vector<Transition> out;
    LineState* line = Line(index);
    if (line == nullptr)
        return out;
    // Returns the newest 256 at most, oldest first: after 300 changes, numbers 44 to 299.
    const uint32_t n = line->transitions;
    for (uint32_t i = n > kLogSize ? n - kLogSize : 0; i < n; ++i)
        out.push_back(line->log[i % kLogSize]);
    return out;
}

uint32_t Reads(int index)
{
    LineState* line = Line(index);
    return line ? line->reads.load() : 0;
}

bool LastControlFlags(int index, uint32_t* flags)
{
    LineState* line = Line(index);
    // No setting since AddLine: flags is left untouched.
    if (line == nullptr || line->settings == 0)
        return false;
    *flags = line->controlFlags;
    return true;
}

void RecordSetting(int index, uint32_t controlFlags)
{
    if (LineState* line = Line(index)) {
        // Flags before count, so a reader that sees a count above zero finds flags already stored.
        line->controlFlags = controlFlags;
        line->settings.fetch_add(1);
    }
}

bool Active()
{
    State* s = GetState();
    if (s == nullptr)
        return false;
    for (const LineState& line : s->lines)
        if (line.rdev != 0)
            return true;
    return false;
}

// Matches by device number rather than descriptor, so duplicates and separate opens of the same
// slave are the same line. Returns -1 for anything that is not a character device or not
// registered.
int LineOf(int fd)
{
    State* s = GetState();
    if (s == nullptr)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return -1;
    for (int i = 0; i < kMaxLines; ++i)
        if (s->lines[i].rdev != 0 && s->lines[i].rdev == static_cast<uint64_t>(st.st_rdev))
            return i;
    return -1;
}

// Output is held only with CTS down and CRTSCTS set on the line. If the settings cannot be read
// the line counts as not held.
bool OutputHeld(int fd, int index)
{
    LineState* line = Line(index);
    if (line == nullptr || (line->inputs & TIOCM_CTS) != 0)
        return false;
    termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_cflag & CRTSCTS) != 0;
}

int Control(int index, unsigned long request, int* argument)
{
    LineState* line = Line(index);
    if (line == nullptr || argument == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t value = static_cast<uint32_t>(*argument);
    switch (request) {
    case TIOCMGET: {
        uint32_t inputs = line->inputs.load();
        // Each answer uses up one glitch read, even with several readers at once. After Glitch
        // with reads 2, two answers show the lines dropped and the third shows them as set.
        uint32_t left = line->glitchReads.load();
        while (left > 0 && !line->glitchReads.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            inputs &= ~line->glitchDown.load();
        *argument = static_cast<int>(inputs | line->outputs.load());
        line->reads.fetch_add(1);
        return 0;
    }
    case TIOCMSET:
        // Bits other than DTR and RTS are discarded, so a caller that writes back a full TIOCMGET
        // value does not touch the inputs.
        Record(line, value & kOutputs);
        return 0;
    case TIOCMBIS:
        // With DTR up, a request to set RTS records both; the clearing case below takes only the
        // named bits away.
        Record(line, (line->outputs.load() | value) & kOutputs);
        return 0;
    case TIOCMBIC:
        Record(line, line->outputs.load() & ~value & kOutputs);
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

} // namespace ModemSim
