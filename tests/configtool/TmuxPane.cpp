#include "TmuxPane.h"

#include <unistd.h>
#include <atomic>

#include "ChildProcess.h"
#include "Wait.h"

namespace tooltest {

CTmuxPane::CTmuxPane(const std::string& socketDir, std::vector<std::string> env) : m_env(std::move(env))
{
    static std::atomic<int> servers{0};
    m_server = "nrpc" + std::to_string(getpid()) + "_" + std::to_string(servers++);
    m_env.push_back("TMUX_TMPDIR=" + socketDir);
    m_env.push_back("TMUX=");
    // tmux is the system's program: what a test bed preloads into the test
    // (a sanitizer's runtime among it) is not for it, and the thread
    // sanitizer's runtime ends its server. The tool in the pane needs none.
    m_env.push_back("LD_PRELOAD=");
}

CTmuxPane::~CTmuxPane()
{
    if (m_started)
        Tmux({"kill-server"});
}

int CTmuxPane::Tmux(std::vector<std::string> args, std::string* out)
{
    args.insert(args.begin(), {TMUX_PATH, "-L", m_server, "-f", "/dev/null"});
    return testsupport::RunProgram(args, m_env, out, 5000);
}

bool CTmuxPane::Start(const std::string& commands)
{
    m_started = true;
    return Tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "40", commands + "; sleep 600"}) == 0;
}

std::string CTmuxPane::Screen()
{
    std::string out;
    Tmux({"capture-pane", "-p", "-t", "t"}, &out);
    return out;
}

bool CTmuxPane::WaitFor(const std::string& text, int timeoutMs)
{
    return testsupport::Eventually([&] { return Screen().find(text) != std::string::npos; }, timeoutMs, 100);
}

bool CTmuxPane::Type(const std::string& keys) { return Tmux({"send-keys", "-t", "t", keys, "Enter"}) == 0; }

bool CTmuxPane::Key(const std::string& key) { return Tmux({"send-keys", "-t", "t", key}) == 0; }

} // namespace tooltest
