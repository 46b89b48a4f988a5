/*
 * Turns the command line into a map of settings, runs the menus with it and keeps descriptors 0 to
 * 2 occupied. processCommandArgs fills the map and tells whether to go on; runModeSelection then
 * hands it to the menus and returns their status. OpenStandardDescriptors has to run before other
 * files are opened, or one of them may already hold a low number.
 */
#include "CommandLine.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>

#include "Messages.h"
#include "NRPortConfigStatic.h"
#include "TermCommand.h"
#include "TermLog.h"

namespace {

bool IsOption(const char* arg) { return arg[0] == '-'; }

// A value follows at i and is no option.
bool HasValue(int argc, char** argv, int i) { return i < argc && !IsOption(argv[i]); }

} // namespace

std::wstring VersionText() { return L"1.0.2.1 1"; }

bool processCommandArgs(int argc, char** argv, std::map<std::wstring, std::wstring>& args, bool* invalid)
{
    std::wstring output;
    bool help = false;
    bool version = false;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            if (!help)
                output += localizedString(0);
            help = true;
        } else if (arg == "-v" || arg == "--version") {
            if (!version)
                output += VersionText() + L"\n";
            version = true;
        } else if (arg == "-d" || arg == "--debug") {
            args[L"DebugMode"] = L"true";
        } else if (arg == "--mode" && HasValue(argc, argv, i + 1)) {
            args[L"RunMode"] = widen(argv[++i]);
        } else if (arg == "--lang" && HasValue(argc, argv, i + 1)) {
            const char* value = argv[++i];
            setenv("NRPortConfigStatic_LANG", value, 1);
            args[L"Language"] = widen(value);
        } else if (arg == "--auto" && HasValue(argc, argv, i + 1) && HasValue(argc, argv, i + 2) &&
                   (argv[i + 2][0] == '0' || AtoiLike(argv[i + 2]) != 0) && TermLog::WaitsAllowed(argv[i + 1])) {
            // Both values have been checked by now, so nothing is stored from a bad pair. A
            // timeout that AtoiLike reads as 0 is taken only if it begins with 0.
            args[L"OptionProgression"] = widen(argv[i + 1]);
            args[L"Timeout"] = widen(argv[i + 2]);
            args[L"AutoMode"] = L"true";
            i += 2;
        } else {
            // An option without its value ends here too: --mode -d reports --mode, and -d is still
            // read as an option of its own.
            output += localizedString(3) + TermCommand::Printable(widen(arg)) + L"\n";
            bad = true;
        }
    }
    if (invalid != nullptr)
        *invalid = bad;
    if (help || version || bad) {
        TermCommand::wScrOut(output);
        return false;
    }
    return true;
}

int runModeSelection(std::map<std::wstring, std::wstring>& args)
{
    args[L"RunMode"] = L"v1";
    TermLog::wLogLine(L"Intro", L"||  NRPortConfig  [Static Mode]  Version:" + VersionText() + L"  ||");
    auto application = std::make_unique<NRPortConfigStatic>(args);
    const int status = static_cast<int>(application->exec());
    TermCommand::wScrOut(L"\n");
    return status;
}

void OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // open gives the lowest free number, and the loop goes upward, so a closed 1 gets 1 once 0
        // is taken.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}
