// NRPortConfig: adds, configures and deletes the ports of the Veltra
// service in text-mode menus, or unattended from a scripted answer sequence.
#include <map>
#include <string>

#include "CommandLine.h"
#include "Log.h"
#include "Paths.h"
#include "TermLog.h"

int main(int argc, char** argv)
{
    OpenStandardDescriptors();
    std::map<std::wstring, std::wstring> args;
    bool invalid = false;
    if (!processCommandArgs(argc, argv, args, &invalid))
        return invalid ? 2 : 0;
    TermLog::OpenRunLog(VeltraPaths::ConfigToolRunLog());
    const int status = runModeSelection(args);
    // Records still queued for the log service go out before the end.
    LogFlush(2000);
    return status;
}
