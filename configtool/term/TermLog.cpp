/*
 * Holds the state of a scripted run and turns an answer sequence into two lists, answers and
 * waits, that are read by step number. SetUpProgression() stores the lists in TermLogData, and
 * wLogPrint() looks up the current step there to label each log line. Run-log lines go to standard
 * error, so they reach the log file once OpenRunLog() has put it on descriptor 2. EndRun() only
 * sets flags; the menus stop because they test them.
 */
#include "TermLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <climits>

#include "TermCommand.h"

std::vector<std::string> TermLogData::m_optionProgression;
std::vector<int32_t> TermLogData::m_optionProgression_Wait;
int32_t TermLogData::m_optionProgression_Current = 0;
bool TermLogData::m_optionProgression_Enabled = false;
bool TermLogData::m_optionProgression_Pass = true;
int32_t TermLogData::m_optionTimeout = 0;
std::map<std::wstring, std::wstring> TermLogData::m_stderrData;
bool TermLogData::m_runEnded = false;

std::string narrow(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out += static_cast<char>(static_cast<unsigned long>(c) & 0xFF);
    return out;
}

std::wstring widen(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

int AtoiLike(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Held at INT_MAX + 1 after each digit, so the multiplication cannot overflow however many
        // digits follow. The extra one lets "-2147483648" come out exactly; a positive value is
        // cut to INT_MAX at the return.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int TermLog::wLogPrint(std::wstring key, bool toStderr)
{
    const auto& answers = TermLogData::m_optionProgression;
    const auto& waits = TermLogData::m_optionProgression_Wait;
    const int32_t step = TermLogData::m_optionProgression_Current;
    std::wstring line = widen(TermCommand::Timestamp("%X")) + L" - [" + TermCommand::toWString(step);
    // With step 1, answers "2" and "B" and waits 0 and 4, the label reads [1|B:4]. Past the end of
    // the lists only the step number is left.
    if (step >= 0 && static_cast<size_t>(step) < answers.size())
        line += L"|" + TermCommand::Printable(widen(answers[step]));
    if (step >= 0 && static_cast<size_t>(step) < waits.size())
        line += L":" + TermCommand::toWString(waits[step]);
    // A key that was never set gets an empty text here, and its line is still written.
    line += L"] - " + TermLogData::m_stderrData[key] + L"\n";
    return toStderr ? TermCommand::wErrOut(line) : TermCommand::wScrOut(line);
}

int TermLog::wLogLine(const std::wstring& key, const std::wstring& text)
{
    TermLogData::m_stderrData[key] = text;
    return wLogPrint(key, true);
}

void TermLog::BuildProgression(std::string sequence)
{
    ReadProgression(sequence, &TermLogData::m_optionProgression, &TermLogData::m_optionProgression_Wait);
}

bool TermLog::WaitsAllowed(const std::string& sequence)
{
    // Parsed into local lists, so checking a sequence leaves the answers of the run untouched.
    std::vector<std::string> answers;
    std::vector<int32_t> waits;
    ReadProgression(sequence, &answers, &waits);
    for (int32_t wait : waits)
        if (wait < 0 || wait > kLongestWait)
            return false;
    return true;
}

void TermLog::ReadProgression(const std::string& sequence, std::vector<std::string>* answerList,
                              std::vector<int32_t>* waitList)
{
    auto& answers = *answerList;
    auto& waits = *waitList;
    // Starts with one empty answer, so an empty sequence still gives one step, with an empty
    // answer and wait 0. "2:8,B" gives the answers "2" and "B" with the waits 8 and 0.
    answers.assign(1, std::string());
    waits.clear();
    bool waitMode = false;
    for (size_t i = 0; i < sequence.size(); ++i) {
        const char c = sequence[i];
        if (c == ',') {
            // A step without a colon gets its wait of 0 here, which keeps both lists on the same
            // step number.
            if (waits.size() < answers.size())
                waits.push_back(0);
            answers.emplace_back();
            waitMode = false;
        } else if (c == ':') {
            if (waits.size() > answers.size())
                answers.emplace_back();
            waits.push_back(0);
            waitMode = true;
        } else if (!waitMode) {
            answers.back() += c;
        } else {
            const size_t end = sequence.find_first_of(",:", i);
            const size_t stop = end == std::string::npos ? sequence.size() : end;
            waits.back() = AtoiLike(sequence.substr(i, stop - i));
            // Stops on the last character of the number, so that the loop's ++i lands on the
            // separator and handles it.
            i = stop - 1;
        }
    }
    if (!waitMode)
        waits.push_back(0);
}

void TermLog::SetUpProgression(const std::wstring& sequence, const std::wstring& timeout)
{
    TermLogData::m_optionProgression_Enabled = true;
    TermLogData::m_optionTimeout = AtoiLike(narrow(timeout));
    // Logged before parsing, so this label still comes from the previous lists; the three lines
    // below already use the new ones.
    wLogLine(L"UnprocessedProgression", L"<CmdArg>  Progression - " + TermCommand::Printable(sequence));
    BuildProgression(narrow(sequence));
    std::wstring info = L"<Info>    ";
    std::wstring options = L"<Options> ";
    std::wstring waits = L"<Wait>    ";
    for (size_t i = 0; i < TermLogData::m_optionProgression.size(); ++i) {
        info += TermCommand::toWString(static_cast<int>(i)) + L"|";
        options += TermCommand::Printable(widen(TermLogData::m_optionProgression[i])) + L"|";
    }
    for (int32_t wait : TermLogData::m_optionProgression_Wait)
        waits += TermCommand::toWString(wait) + L"|";
    wLogLine(L"ProcessedProgressionInfo", info);
    wLogLine(L"ProcessedProgression", options);
    wLogLine(L"ProcessedProgressionWait", waits);
}

bool TermLog::OpenRunLog(const std::string& path)
{
    // Without blocking: a named pipe at the name would otherwise hold the
    // open until somebody reads it.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The checks look at the open descriptor, not at the path, so the file checked is the one
        // written to. F_SETFL then drops O_NONBLOCK and keeps O_APPEND.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
            fcntl(fd, F_SETFL, O_APPEND) != 0) {
            close(fd);
            fd = -1;
        }
    }
    const bool open = fd >= 0;
    // The bool above hides the library function of the same name, hence the leading "::".
    if (!open)
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If descriptor 2 was closed on entry, the open may return 2 itself. Nothing is copied then,
    // and close-on-exec, which dup2 would have left off, is cleared by hand.
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        close(fd);
    } else if (fd == 2) {
        fcntl(2, F_SETFD, 0);
    }
    return open;
}

void TermLog::EndRun(const std::wstring& key)
{
    wLogPrint(key, true);
    TermLogData::m_optionProgression_Pass = false;
    TermLogData::m_runEnded = true;
}
