// The application object of NRPortConfig: created once per run with the
// parsed command line, it sets up a scripted run and builds the main menu.
#pragma once

#include <map>
#include <string>

#include "TermUI.h"

class NRPortConfigStatic : public TermUI {
public:
    // args: the argument map of the command line ("DebugMode", "AutoMode",
    // "Timeout", "OptionProgression"; a missing key reads as empty).
    explicit NRPortConfigStatic(const std::map<std::wstring, std::wstring>& args);

    // The warning of a menu that could not reach the service, first on the
    // screen: "Could not connect to Veltra", the reason when one is known,
    // and the run-log lines.
    static void warnNoConnection(const std::wstring& why);

    bool m_debugMode = false;
    bool m_autoMode = false;
};
