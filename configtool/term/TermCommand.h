// Terminal primitives of the menu toolkit: plain output with the escape
// sequences of a text terminal, answers read as bytes from descriptor 0,
// the poll sleep, timestamps and number texts.
//
// Wide text here holds one character per byte of the 8-bit text it came
// from (see widen in TermLog.h); it is written back as those bytes, and a
// character above 0xFF, which no text of the tool holds, as '?'.
#pragma once

#include <string>

class TermCommand {
public:
    enum Direction { Up = 0, Down = 1, Left = 2, Right = 3 };

    // Write the text to standard output / standard error (the run log);
    // the number of bytes written, or -1. Nothing is buffered.
    static int wScrOut(const std::wstring& text);
    static int wErrOut(const std::wstring& text);

    static std::wstring toWString(const int& number);

    static void SetCursor(int row, int column);     // ESC [ row ; column H
    static void MoveCursor(Direction d, int n);     // ESC [ n A/B/D/C
    // full: cursor home and ESC [2J. Otherwise cursor home, ESC [K and
    // ESC [J, and a regular file on descriptor 1 is cut back to nothing, so
    // that it holds only the current screen; a file opened for appending
    // keeps what it held.
    static void ClearScreen(bool full);

    // True when a whole answer word is waiting, or when standard input has
    // ended. Reads what descriptor 0 offers right now (select with a zero
    // time-out, then one read) into the tool's own buffer, so a word is never
    // hidden in a stream buffer where select cannot see it.
    static bool WaitForInput();
    // A whole word is waiting in the buffer.
    static bool HasWord();
    // Standard input has ended (end of file or a read error).
    static bool InputEnded();
    // Takes the next whitespace-delimited word out of the buffer; false when
    // none is there and standard input has ended.
    static bool ReadWord(std::wstring* word);
    // Waits (polling) until a line end arrives or standard input ends; what
    // was typed stays for the next answer.
    static void WaitForLine();

    static void MilliSleep(unsigned long ms);
    // Local time now in the strftime format, at most 9 characters.
    static std::string Timestamp(std::string format);

    // Text from outside (devices, documents, typed answers) made safe to show
    // on a terminal or write to the run log: control characters (C0, DEL and
    // C1, also as UTF-8) and bytes that are no part of valid UTF-8 become '?'.
    static std::wstring Printable(const std::wstring& text);
    // A typed answer shown back: its first 32 characters made printable,
    // followed by "..." when it was longer, so a long word cannot fill the
    // screen.
    static std::wstring Beginning(const std::wstring& text);
};
