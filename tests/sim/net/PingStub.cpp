/*
 * Builds a shell script that stands in for ping and controls it through files in a temporary
 * directory. Set and SetDefault write the wanted behaviour below state/, the script reads it
 * before each request and appends its arguments to the calls file, and Calls parses that file
 * back. Install changes the PATH of the whole process, which the destructor puts back before it
 * kills runs that still wait.
 */
#include "PingStub.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Files.h"
#include "TempDir.h"
#include "Wait.h"

namespace sim::net {

namespace {

// @DIR@ is replaced by the stub's directory (a temporary directory: no quote
// in it).
const char kScript[] = R"SH(#!/bin/sh
# Stands in for ping in tests: records its arguments and prints what ping
# prints, answering as the test set it in state/<address> (or state/default).
dir='@DIR@'
record="$$ $#"
for a in "$@"; do
    record="$record
$a"
done
printf '%s\n' "$record" >>"$dir/calls"

flood=0 count=1 interval=1 wait=10 addr=
while [ $# -gt 0 ]; do
    case "$1" in
    -f) flood=1 ;;
    -c) count=${2-}; [ $# -gt 1 ] && shift ;;
    -i) interval=${2-}; [ $# -gt 1 ] && shift ;;
    -W) wait=${2-}; [ $# -gt 1 ] && shift ;;
    -*) ;;
    *) addr=$1 ;;
    esac
    shift
done
case "$count" in
'' | *[!0-9]* | 0)
    echo "ping: invalid argument: '$count': out of range: 1 <= value <= 9223372036854775807" >&2
    exit 1 ;;
esac
case "$addr" in
'')
    echo "ping: usage error: Destination address required" >&2
    exit 1 ;;
*[!0-9.]* | *..* | .* | *.)
    echo "ping: $addr: Temporary failure in name resolution" >&2
    exit 2 ;;
esac

reply() {
    r=$(cat "$dir/state/$addr" 2>/dev/null) || r=$(cat "$dir/state/default")
}

printf 'PING %s (%s) 56(84) bytes of data.\n' "$addr" "$addr"
reply
if [ "$r" = hang ]; then
    i=0
    while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    exit 1
fi
sent=0 got=0
while [ $sent -lt "$count" ]; do
    if [ $sent -gt 0 ]; then
        sleep "$interval"
        reply
    fi
    sent=$((sent + 1))
    [ $flood = 1 ] && printf .
    if [ "$r" = answer ]; then
        got=$((got + 1))
        if [ $flood = 1 ]; then
            printf '\b \b'
        else
            printf '64 bytes from %s: icmp_seq=%d ttl=64 time=0.050 ms\n' "$addr" $sent
        fi
    fi
done
[ $got -eq 0 ] && sleep "$wait"
awk -v a="$addr" -v n="$count" -v r="$got" -v i="$interval" -v f="$flood" 'BEGIN {
    printf "\n--- %s ping statistics ---\n", a
    printf "%d packets transmitted, %d received, %g%% packet loss, time %dms\n", n, r, (n - r) * 100 / n, int((n - 1) * i * 1000 + 0.5)
    if (r > 0) {
        printf "rtt min/avg/max/mdev = 0.050/0.050/0.050/0.000 ms"
        if (f == 1 && n > 1)
            printf ", ipg/ewma %.3f/0.050 ms", i * 1000
    }
    printf "\n"
}'
[ $got -gt 0 ]
)SH";

// These words are what the script compares with: only "answer" and "hang" are tested there, and
// anything else counts as silence.
const char* StateText(CPingStub::Reply reply)
{
    switch (reply) {
    case CPingStub::Reply::Answer:
        return "answer";
    case CPingStub::Reply::Silent:
        return "silent";
    case CPingStub::Reply::Hang:
        return "hang";
    }
    return "answer";
}

} // namespace

CPingStub::CPingStub()
{
    mkdir((m_dir + "/bin").c_str(), 0755);
    mkdir((m_dir + "/state").c_str(), 0755);
    std::string script = kScript;
    script.replace(script.find("@DIR@"), 5, m_dir);
    m_program = m_dir + "/bin/ping";
    testsupport::WriteFile(m_program, script);
    chmod(m_program.c_str(), 0755);
    // The file exists from the start, so Calls finds an empty list before the first run.
    testsupport::WriteFile(m_dir + "/calls", "");
    SetDefault(Reply::Answer);
}

CPingStub::~CPingStub()
{
    if (m_installed)
        setenv("PATH", m_oldPath.c_str(), 1);
    // Runs that still wait are this stub's own: their command line names it.
    for (const Call& call : Calls()) {
        // A process number may since belong to another program, so the command line has to name
        // this stub's script before the process is killed. The test for a positive number matters
        // because kill treats 0 and negative numbers as process groups.
        const std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(call.pid) + "/cmdline");
        if (call.pid > 0 && cmdline.find(m_program) != std::string::npos)
            kill(call.pid, SIGKILL);
    }
}

void CPingStub::Install()
{
    const char* path = getenv("PATH");
    m_oldPath = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    m_installed = true;
    setenv("PATH", PathValue().c_str(), 1);
}

std::string CPingStub::PathValue() const
{
    const char* path = getenv("PATH");
    // After Install the current PATH already begins with the stub, so the remembered one is used
    // to avoid naming it twice.
    const std::string rest = m_installed ? m_oldPath : (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    return m_dir + "/bin:" + rest;
}

void CPingStub::WriteState(const std::string& name, Reply reply)
{
    // All writers share the one temporary name, so they take turns. The rename lets a running
    // script see the old word or the new one, but not an empty file.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string tmp = m_dir + "/state/.tmp";
    testsupport::WriteFile(tmp, StateText(reply));
    rename(tmp.c_str(), (m_dir + "/state/" + name).c_str());
}

void CPingStub::SetDefault(Reply reply)
{
    WriteState("default", reply);
}

void CPingStub::Set(const std::string& address, Reply reply)
{
    // The address becomes a file name, so slashes are refused and no address can replace the file
    // "default". The script looks for exactly this text.
    if (address.empty() || address.find_first_not_of("0123456789.") != std::string::npos)
        throw std::invalid_argument("the ping stub takes dotted addresses: " + address);
    WriteState(address, reply);
}

// A record is a line with process number and argument count, then one line per argument: "4711 2",
// "-f" and an address make one call with two arguments. The count tells where the next record
// begins.
std::vector<CPingStub::Call> CPingStub::Calls() const
{
    std::vector<Call> calls;
    std::istringstream in(testsupport::ReadFile(m_dir + "/calls"));
    std::string line;
    while (std::getline(in, line)) {
        Call call;
        size_t argc = 0;
        if (std::sscanf(line.c_str(), "%d %zu", &call.pid, &argc) != 2)
            break;
        for (size_t i = 0; i < argc && std::getline(in, line); ++i)
            call.args.push_back(line);
        // Reading stops here and the complete calls before it are returned; a later call sees the
        // rest.
        if (call.args.size() != argc)
            break;  // a record being written
        calls.push_back(call);
    }
    return calls;
}

bool CPingStub::WaitCalls(size_t n, int ms) const
{
    return testsupport::Eventually([&] { return Calls().size() >= n; }, ms);
}

std::string CPingStub::FloodOutput(const std::string& address, int count, int answered, double interval)
{
    std::string out = "PING " + address + " (" + address + ") 56(84) bytes of data.\n";
    // An answered request is a dot that is wiped out again, so 3 requests with 1 answer print one
    // erased dot and leave two standing.
    for (int i = 0; i < count; ++i)
        out += i < answered ? ".\b \b" : ".";
    char line[200];
    std::snprintf(line, sizeof(line), "\n--- %s ping statistics ---\n", address.c_str());
    out += line;
    // For 10 requests, 9 answers and an interval of 0.5 s this gives 10% loss and (10 - 1) * 0.5 *
    // 1000 = 4500 ms. The 0.5 added at the end rounds to the nearest millisecond, as the script's
    // awk code does.
    std::snprintf(line, sizeof(line), "%d packets transmitted, %d received, %g%% packet loss, time %dms\n", count,
                  answered, (count - answered) * 100.0 / count, static_cast<int>((count - 1) * interval * 1000 + 0.5));
    out += line;
    if (answered > 0) {
        out += "rtt min/avg/max/mdev = 0.050/0.050/0.050/0.000 ms";
        // The interval part appears only when there was more than one request, since a single one
        // has no gap to measure.
        if (count > 1) {
            std::snprintf(line, sizeof(line), ", ipg/ewma %.3f/0.050 ms", interval * 1000);
            out += line;
        }
    }
    return out + "\n";
}

} // namespace sim::net
