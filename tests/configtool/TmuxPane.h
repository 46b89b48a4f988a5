// A terminal for NRPortConfig: one tmux server of its own (its socket below
// a directory the test owns) with one pane of 100 by 40 running a shell
// command line; the test types into it (send-keys) and reads the screen
// (capture-pane). Every wait is bounded; the server is killed at the end.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

class CTmuxPane {
public:
    // socketDir: where the server's socket goes; env: NAME=value for tmux.
    CTmuxPane(const std::string& socketDir, std::vector<std::string> env = {});
    ~CTmuxPane();
    CTmuxPane(const CTmuxPane&) = delete;
    CTmuxPane& operator=(const CTmuxPane&) = delete;

    // Runs the command line in the pane; the pane stays after it ends.
    bool Start(const std::string& commands);
    std::string Screen();
    // True once the screen shows text (bounded wait).
    bool WaitFor(const std::string& text, int timeoutMs = 10000);
    // Types the keys, then Enter.
    bool Type(const std::string& keys);
    // Sends one key name as it is (e.g. "C-d").
    bool Key(const std::string& key);

private:
    int Tmux(std::vector<std::string> args, std::string* out = nullptr);

    std::string m_server;
    std::vector<std::string> m_env;
    bool m_started = false;
};

} // namespace tooltest
