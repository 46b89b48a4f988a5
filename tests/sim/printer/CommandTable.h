// The printer's side of the command language: which bytes start a command,
// how long each command is, and what the printer does with it.
//
// A printer must consume every command with all its parameters before it
// looks at the next byte, or the data inside a command (a raster image, a
// barcode, a counted block) would be taken for commands. The length of a
// command follows from its introducer (DLE, ESC, FS, GS), its command byte
// and a length rule over its parameter bytes. Every other byte is data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::printer {

// How the end of a command follows from its bytes (p is the position after
// the command byte).
enum class Rule : uint8_t {
    Fixed,     // p + the row's fixed parameter count
    Paren,     // ESC ( / FS ( / GS (: function byte, u16 n, n bytes
    U32Block,  // GS 8: function byte, u32 n, n bytes
    ToNul,     // ESC D, FS h: up to and including the next 0x00
    DleEot,    // DLE EOT n [m]
    DleDc4,    // DLE DC4 fn ...
    EscAmp,    // ESC &: user-defined characters
    EscStar,   // ESC *: bit image
    EscC,      // ESC c n m
    FsA,       // FS a
    FsG,       // FS g
    FsQ,       // FS q: NV bit images
    FsBar,     // FS |
    GsStar,    // GS *: downloaded bit image
    GsC,       // GS C: counter
    Raster,    // GS Q, GS v
    GsV,       // GS V: cut
    GsK,       // GS k: barcode
    GsS,       // GS s
    GsD,       // GS D: graphics block
};

// What the printer does once a command is complete.
enum class Action : uint8_t {
    None,             // consumed (formatting, graphics, ...); nothing to answer
    RealTimeStatus,   // DLE EOT
    RealTimeRequest,  // DLE DC4
    RealTimeRecover,  // DLE ENQ
    Select,           // ESC =: select the device that takes what follows
    Initialize,       // ESC @
    Cut,              // GS V, ESC i, ESC m: ends a job
    PaperSelect,      // ESC c: with "0" it may need the operator (slip)
    Identify,         // GS I
    StatusQuery,      // GS r
    EnableAsb,        // GS a
    EnableInkAsb,     // GS j
    GsParen,          // GS (: by its function letter (settings, process ID, slip)
    FsParen,          // FS (: by its function letter (extended status)
};

struct CommandRow {
    uint8_t prefix;
    uint8_t code;
    Rule rule;
    uint8_t fixed;   // parameter count for Rule::Fixed
    Action action;
    bool realTime;   // executed on arrival, even while the printer is not ready
    const char* name;
};

// Where a command ends, as far as the bytes at hand tell.
struct Extent {
    enum Kind : uint8_t {
        Need,  // the byte at index pos must arrive first
        End,   // the command is pos bytes long
        Scan,  // the command ends just after the count-th byte stop at or after pos
    } kind;
    uint64_t pos;
    uint8_t stop = 0;
    unsigned count = 0;
};

bool IsPrefix(uint8_t byte);
// The row of a command; a command byte that its introducer does not know is
// a two-byte command without parameters (the introducer's fallback row).
const CommandRow& FindRow(uint8_t prefix, uint8_t code);
// The extent of the command whose first have bytes are cmd (have >= 2).
Extent Measure(const CommandRow& row, const uint8_t* cmd, size_t have);
// Commands after which the printer waits for an operator (ESC c "0", GS ( G
// with function "0"); cmd is the whole command (or its first bytes).
bool NeedsOperator(const CommandRow& row, const std::string& cmd);
// The ESC ( / FS ( / GS ( function letter and the function byte after the
// two length bytes (0 when absent).
uint8_t ParenFunction(const std::string& cmd);

// Splits the host's byte stream into data runs and whole commands. Keeps at
// most kStoredMax bytes of one command (the rest is counted), and gives up
// on a command whose end is not found within kScanMax bytes.
class CommandReader {
public:
    static constexpr size_t kStoredMax = 64 * 1024;
    static constexpr uint64_t kScanMax = 1024 * 1024;

    struct Item {
        bool command = false;      // else a run of data bytes
        std::string bytes;         // the data, or the command's first bytes
        uint64_t length = 0;       // the command's whole length
        const CommandRow* row = nullptr;
    };

    // Calls out(const Item&) for every complete item of the bytes, in order.
    template <class F>
    void Feed(const uint8_t* data, size_t len, F&& out)
    {
        size_t i = 0;
        while (i < len) {
            if (!m_inCommand) {
                if (!IsPrefix(data[i])) {
                    size_t j = i;
                    while (j < len && !IsPrefix(data[j]))
                        ++j;
                    Item run;
                    run.bytes.assign(reinterpret_cast<const char*>(data + i), j - i);
                    run.length = j - i;
                    out(run);
                    i = j;
                    continue;
                }
                Begin(data[i++]);
                continue;
            }
            i += Take(data + i, len - i);
            if (m_done) {
                out(m_item);
                m_inCommand = false;
                m_done = false;
            }
        }
    }

    void Reset();
    bool InCommand() const { return m_inCommand; }

private:
    void Begin(uint8_t prefix);
    size_t Take(const uint8_t* data, size_t len);  // bytes used
    void Store(const uint8_t* data, size_t n);
    void Settle();  // re-measures after new bytes

    bool m_inCommand = false;
    bool m_done = false;
    Item m_item;
    Extent m_extent{Extent::Need, 1};
    uint64_t m_found = 0;  // stop bytes seen by a scan
};

} // namespace sim::printer
