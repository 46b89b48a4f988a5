/*
 * Writes text and cursor sequences to the standard descriptors and takes answers from descriptor 0
 * as words split at whitespace. WaitForInput does the reading and adds to one shared buffer, from
 * which ReadWord removes words. It does not block, so a caller that polls it has to pause between
 * calls, as WaitForLine does. Input and output treat a wide character up to 0xFF as one byte, so
 * UTF-8 text passes through as a run of such characters, and Printable checks it in that form.
 */
#include "TermCommand.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Answer bytes read from descriptor 0 and not yet taken.
std::string g_input;
// Once set it stays set: WaitForInput then returns true at once and reads no more.
bool g_inputEnded = false;
// Line ends read from descriptor 0 so far.
unsigned long g_lineEnds = 0;
// A word that grows past this without whitespace is taken as it is.
constexpr size_t kLongestWord = 4096;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void DropLeadingSpace()
{
    size_t i = 0;
    while (i < g_input.size() && IsSpace(g_input[i]))
        ++i;
    g_input.erase(0, i);
}

// Length of the first word when it is complete, else 0.
size_t CompleteWord()
{
    // The word has to start at index 0, since ReadWord takes and erases its characters from there.
    DropLeadingSpace();
    size_t i = 0;
    while (i < g_input.size() && !IsSpace(g_input[i]) && i < kLongestWord)
        ++i;
    if (i == 0)
        return 0;
    // A word still at the end of the buffer may go on in the next read: "ab" counts as 0, "ab"
    // with a line end as 2. The end of input completes it too.
    if (i < g_input.size() || i >= kLongestWord || g_inputEnded)
        return i;
    return 0;
}

int WriteAll(int fd, const std::wstring& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    // The cast turns a negative wchar_t into a large number, so it becomes '?' like other values
    // above 0xFF.
    for (wchar_t c : text)
        bytes += (static_cast<unsigned long>(c) <= 0xFF) ? static_cast<char>(c) : '?';
    size_t done = 0;
    // write may take only part of the bytes, so the rest is sent in further rounds. An error
    // returns -1 even when some bytes are already out.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

// Length of the valid UTF-8 sequence that starts at i (its code point in
// *cp), or 0.
size_t Utf8Sequence(const std::wstring& t, size_t i, unsigned long* cp)
{
    const unsigned long lead = static_cast<unsigned long>(t[i]);
    size_t length;
    unsigned long value;
    unsigned long least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (i + length > t.size())
        return 0;
    // Each following byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    for (size_t k = 1; k < length; ++k) {
        const unsigned long c = static_cast<unsigned long>(t[i + k]);
        if (c < 0x80 || c > 0xBF)
            return 0;
        value = (value << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 with value 0 below 0x800, as well as surrogates and
    // values beyond Unicode.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return length;
}

} // namespace

int TermCommand::wScrOut(const std::wstring& text) { return WriteAll(1, text); }
int TermCommand::wErrOut(const std::wstring& text) { return WriteAll(2, text); }

std::wstring TermCommand::toWString(const int& number) { return std::to_wstring(number); }

void TermCommand::SetCursor(int row, int column)
{
    wScrOut(L"\x1b[" + toWString(row) + L";" + toWString(column) + L"H");
}

void TermCommand::MoveCursor(Direction d, int n)
{
    // Indexed by Direction, so the order must match the enum: the sequences ending in A, B, D and
    // C move up, down, left and right. A value out of range moves up.
    static const wchar_t kFinal[] = {L'A', L'B', L'D', L'C'};
    const int i = (d >= Up && d <= Right) ? d : Up;
    wScrOut(L"\x1b[" + toWString(n) + std::wstring(1, kFinal[i]));
}

void TermCommand::ClearScreen(bool full)
{
    SetCursor(1, 1);
    if (full) {
        wScrOut(L"\x1b[2J");
        return;
    }
    wScrOut(L"\x1b[K\x1b[J");
    const int flags = fcntl(1, F_GETFL);
    // When output goes to a regular file, this empties it so that it holds just the latest screen.
    // A pipe fails at lseek, and a file opened for appending keeps its contents.
    if (flags >= 0 && (flags & O_APPEND) == 0 && lseek(1, 0, SEEK_SET) == 0) {
        const int ignored = ftruncate(1, 0);
        (void)ignored;
    }
}

bool TermCommand::WaitForInput()
{
    if (CompleteWord() > 0 || g_inputEnded)
        return true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    // A zero timeout makes select a mere check, so the read below runs only when it will not
    // block.
    timeval now{0, 0};
    const int ready = select(1, &readable, nullptr, nullptr, &now);
    if (ready < 0 && errno != EINTR)
        g_inputEnded = true;  // descriptor 0 is not usable
    if (ready > 0) {
        char buffer[4096];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n > 0) {
            g_input.append(buffer, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i)
                g_lineEnds += buffer[i] == '\n' ? 1 : 0;
        }
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            g_inputEnded = true;
    }
    return CompleteWord() > 0 || g_inputEnded;
}

bool TermCommand::HasWord() { return CompleteWord() > 0; }

bool TermCommand::InputEnded() { return g_inputEnded; }

bool TermCommand::ReadWord(std::wstring* word)
{
    const size_t length = CompleteWord();
    if (length == 0)
        return false;
    word->clear();
    // Going through unsigned char keeps bytes from 0x80 up positive: 0xC3 stays 0xC3 and is
    // recognised by Printable and WriteAll.
    for (size_t i = 0; i < length; ++i)
        word->push_back(static_cast<wchar_t>(static_cast<unsigned char>(g_input[i])));
    g_input.erase(0, length);
    return true;
}

void TermCommand::WaitForLine()
{
    // The counter is compared, not the buffer, because CompleteWord drops line ends as whitespace.
    // Those read before this call do not count.
    const unsigned long seen = g_lineEnds;
    for (;;) {
        WaitForInput();
        if (g_lineEnds != seen || g_inputEnded)
            return;
        MilliSleep(250);
    }
}

void TermCommand::MilliSleep(unsigned long ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // nanosleep leaves the remaining time in left, so a signal does not lengthen the pause.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string TermCommand::Timestamp(std::string format)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // Room for nine characters and the ending zero; when the result is longer, strftime returns 0
    // and the string comes back empty.
    char text[10];
    const size_t n = strftime(text, sizeof text, format.c_str(), &local);
    return std::string(text, n);
}

std::wstring TermCommand::Printable(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned long c = static_cast<unsigned long>(text[i]);
        // Covers escape, tab and line ends, so a shown text cannot move the cursor or start a
        // control sequence.
        if (c < 0x20 || c == 0x7F) {
            out += L'?';
            ++i;
        } else if (c < 0x80 || c > 0xFF) {
            out += text[i];
            ++i;
        } else {
            unsigned long cp = 0;
            const size_t length = Utf8Sequence(text, i, &cp);
            // The control characters U+0080 to U+009F are valid UTF-8 but can act on a terminal:
            // C2 9B becomes a single '?'. After an invalid byte the scan resumes at the next one.
            if (length == 0 || (cp >= 0x80 && cp <= 0x9F)) {
                out += L'?';
                i += length == 0 ? 1 : length;
            } else {
                out.append(text, i, length);
                i += length;
            }
        }
    }
    return out;
}

std::wstring TermCommand::Beginning(const std::wstring& text)
{
    constexpr size_t kShown = 32;
    if (text.size() <= kShown)
        return Printable(text);
    // The cut comes before Printable, so a UTF-8 sequence split at 32 characters ends in '?' and
    // not in stray bytes.
    return Printable(text.substr(0, kShown)) + L"...";
}
