#include "NRPortConfigStatic.h"

#include "Messages.h"
#include "StartMenu.h"
#include "TermCommand.h"
#include "TermLog.h"

namespace {

std::wstring Argument(const std::map<std::wstring, std::wstring>& args, const wchar_t* key)
{
    const auto it = args.find(key);
    return it == args.end() ? std::wstring() : it->second;
}

} // namespace

NRPortConfigStatic::NRPortConfigStatic(const std::map<std::wstring, std::wstring>& args)
{
    m_debugMode = Argument(args, L"DebugMode") == L"true";
    m_autoMode = Argument(args, L"AutoMode") == L"true";
    if (m_autoMode)
        TermLog::SetUpProgression(Argument(args, L"OptionProgression"), Argument(args, L"Timeout"));
    TermMenu* main = new StartMenu(this);
    addChild(main);
    setMainMenu(main);
    setObjectName(L"3");
}

void NRPortConfigStatic::warnNoConnection(const std::wstring& why)
{
    std::wstring screen = localizedString(7) + L"\n";
    if (!why.empty())
        screen += why + L"\n";
    TermCommand::wScrOut(screen + L"\n");
    TermLog::wLogPrint(L"ConnectionWarn");
    if (!why.empty())
        TermLog::wLogLine(L"ConnectionReason", L"<Warning> " + why);
}
