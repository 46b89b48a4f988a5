// The run log and the scripted answers: the state of one run (TermLogData),
// the run-log line writer and the reader of an answer sequence.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TermLogData {
    static std::vector<std::string> m_optionProgression;     // scripted answers, one per step
    static std::vector<int32_t> m_optionProgression_Wait;    // wait of each step, in polls
    static int32_t m_optionProgression_Current;              // current step, from 0
    static bool m_optionProgression_Enabled;                 // scripted mode on
    static bool m_optionProgression_Pass;                    // no error met so far
    static int32_t m_optionTimeout;                          // the --auto time-out, stored only
    static std::map<std::wstring, std::wstring> m_stderrData;  // run-log text by key
    // The run is ending: standard input ended, or the scripted answers ran
    // out; every menu returns false at once.
    static bool m_runEnded;
};

class TermLog {
public:
    // One run-log line for key: time, step part, the key's text. Written to
    // standard error (the run log) when toStderr, else to standard output;
    // the result of the write.
    static int wLogPrint(std::wstring key, bool toStderr = true);
    // Sets the key's text and writes its line to the run log.
    static int wLogLine(const std::wstring& key, const std::wstring& text);

    // Fills the answer and wait lists from an answer sequence.
    static void BuildProgression(std::string sequence);
    // The answers and waits of an answer sequence.
    static void ReadProgression(const std::string& sequence, std::vector<std::string>* answers,
                                std::vector<int32_t>* waits);
    // Every wait of the sequence lies between 0 and kLongestWait.
    static bool WaitsAllowed(const std::string& sequence);
    // The longest wait a scripted answer may have, in polls of 250 ms: an
    // hour.
    static constexpr int32_t kLongestWait = 14400;
    // Scripted mode: on, the time-out stored, the sequence read and its four
    // run-log lines written.
    static void SetUpProgression(const std::wstring& sequence, const std::wstring& timeout);

    // Opens the run log at path as standard error: appended to, created mode
    // 0600, never through a symbolic link and never a file that is not a
    // plain file of this user with one name; whatever is at the name (a
    // named pipe nobody reads) the open does not wait. When it cannot be
    // used, standard error goes to /dev/null and the run goes on. True when
    // the run log is open.
    static bool OpenRunLog(const std::string& path);

    // Ends the run: the key's line, the run marked failed and ending.
    static void EndRun(const std::wstring& key);
};

// The low 8 bits of each character.
std::string narrow(const std::wstring& text);
// One character per byte, zero-extended: narrow(widen(s)) == s for every s.
std::wstring widen(const std::string& text);
// A decimal number read as atoi reads it (blanks, sign, leading digits; none
// gives 0), held to the range of int instead of overflowing.
int AtoiLike(const std::string& text);
