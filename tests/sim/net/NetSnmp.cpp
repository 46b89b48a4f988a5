/*
 * Runs net-snmp's snmpget and snmpd as child processes, each confined to a temporary directory.
 * The setters of CSnmpd all end in Write, which stores a value as a small file and, while snmpd is
 * not running, adds its identifier to m_oids. Start turns that list into pass lines of snmpd.conf,
 * so snmpd calls the script for these identifiers and the script reads the files afresh. Later
 * writes therefore change what is served without a restart.
 */
#include "NetSnmp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "Files.h"
#include "NetNamespace.h"
#include "Snmp.h"

namespace sim::net {

namespace {

// Answers snmpd's "pass" calls ("-g OID" for a get) from the files below
// values/, one per identifier, holding its type and value on two lines.
// @DIR@ is the fixture's temporary directory (no quote in it).
const char kPassScript[] = R"SH(#!/bin/sh
case "$2" in
'' | *[!0-9.]*) exit 0 ;;
esac
[ "$1" = -g ] || exit 0
f='@DIR@/values/'"$2"
[ -f "$f" ] || exit 0
printf '%s\n' "$2"
cat "$f"
)SH";

// Gives each identifier a single spelling with a leading dot. The same text serves as file name,
// as entry of m_oids and in the pass line, so a second spelling would miss the stored file.
std::string Normal(const std::string& oid)
{
    const auto arcs = ber::ParseDotted(oid);
    if (!arcs)
        throw std::invalid_argument("not an object identifier: " + oid);
    return "." + ber::Dotted(*arcs);
}

} // namespace

std::vector<std::string> NetSnmpEnvironment(const std::string& dir)
{
    // The results are not checked: directories left by an earlier call with the same dir are
    // simply used again.
    for (const char* sub : {"/conf", "/persist", "/mibs"})
        mkdir((dir + sub).c_str(), 0700);
    return {"SNMPCONFPATH=" + dir + "/conf", "SNMP_PERSISTENT_DIR=" + dir + "/persist", "MIBS=",
            "MIBDIRS=" + dir + "/mibs", "HOME=" + dir};
}

std::string NetSnmpProgram(const std::string& name)
{
    // PATH is not consulted, so a changed PATH does not alter which program is found; the first
    // executable match wins.
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

SnmpGetResult SnmpGet(const std::string& address, const std::vector<std::string>& oids,
                      const std::vector<std::string>& options, const std::string& community, uint16_t port)
{
    SnmpGetResult result;
    const std::string program = NetSnmpProgram("snmpget");
    if (program.empty()) {
        result.output = "snmpget is not installed";
        return result;
    }
    testsupport::CTempDir dir("veltra-snmpget-");
    // With no retry and a 2 s timeout, an agent that stays silent ends the run long before the 10
    // s limit of Finish.
    std::vector<std::string> argv{program, "-v1", "-c", community, "-On", "-r", "0", "-t", "2"};
    // Options go before the address and identifiers after it, as snmpget's command line requires.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(address + ":" + std::to_string(port));
    argv.insert(argv.end(), oids.begin(), oids.end());
    testsupport::CChildProcess child;
    const std::string output = dir.Path() + "/output";
    if (child.Start(argv, NetSnmpEnvironment(dir.Path()), output))
        result.status = child.Finish(10000);
    // Read even when the start failed or the time ran out, so the caller sees whatever was printed
    // so far.
    result.output = testsupport::ReadFile(output);
    return result;
}

CSnmpd::CSnmpd(std::string address, uint16_t port) : m_address(std::move(address)), m_port(port)
{
    if (!IsLoopbackAddress(m_address))
        throw std::invalid_argument("snmpd runs on a loopback address, not on " + m_address);
    mkdir((m_dir.Path() + "/values").c_str(), 0700);
}

CSnmpd::~CSnmpd()
{
    // Done here, while m_dir still exists, because snmpd has its configuration, script and log in
    // it.
    Stop();
}

// The value is written to a temporary name and renamed into place, so a script running at that
// moment reads either the old file or the new one, not half of one.
void CSnmpd::Write(const std::string& oid, const std::string& type, const std::string& value)
{
    // The file holds the type on one line and the value on the next; a line break would add a
    // third line to the answer.
    if (value.find('\n') != std::string::npos)
        throw std::invalid_argument("a value for snmpd holds no line break");
    const std::string name = Normal(oid);
    const std::string tmp = m_dir.Path() + "/values/.tmp";
    testsupport::WriteFile(tmp, type + "\n" + value + "\n");
    rename(tmp.c_str(), (m_dir.Path() + "/values/" + name).c_str());
    if (!m_process.Running()) {
        // Setting an identifier twice before Start must still give one pass line.
        for (const std::string& known : m_oids)
            if (known == name)
                return;
        m_oids.push_back(name);
    }
}

void CSnmpd::SetString(const std::string& oid, const std::string& text)
{
    Write(oid, "string", text);
}

void CSnmpd::SetOctets(const std::string& oid, const ber::Bytes& bytes)
{
    Write(oid, "octet", ber::Hex(bytes));
}

void CSnmpd::SetInteger(const std::string& oid, int64_t value)
{
    Write(oid, "integer", std::to_string(value));
}

void CSnmpd::SetIpAddress(const std::string& oid, const std::string& address)
{
    Write(oid, "ipaddress", address);
}

void CSnmpd::SetTimeTicks(const std::string& oid, uint32_t ticks)
{
    Write(oid, "timeticks", std::to_string(ticks));
}

void CSnmpd::SetObjectId(const std::string& oid, const std::string& value)
{
    Write(oid, "objectid", Normal(value));
}

// The identifier stays in m_oids and in the configuration, so the script is still asked and prints
// nothing. Setting the value again while snmpd runs brings it back.
void CSnmpd::Remove(const std::string& oid)
{
    unlink((m_dir.Path() + "/values/" + Normal(oid)).c_str());
}

bool CSnmpd::Start(std::string* why, int timeoutMs)
{
    // Every failure goes through here, so no half-started snmpd is left. The text, often with
    // Log() in it, is complete before Stop runs.
    const auto fail = [&](const std::string& text) {
        if (why != nullptr)
            *why = text;
        Stop();
        return false;
    };
    if (m_process.Running())
        return true;
    const std::string program = NetSnmpProgram("snmpd");
    if (program.empty())
        return fail("snmpd is not installed (scripts/install-deps installs it)");
    if (!InPrivateNamespace())
        return fail("snmpd is started only inside a private network namespace");
    const std::string& dir = m_dir.Path();
    std::string script = kPassScript;
    script.replace(script.find("@DIR@"), 5, dir);
    testsupport::WriteFile(dir + "/pass", script);
    chmod((dir + "/pass").c_str(), 0700);
    std::string conf = "rocommunity public 127.0.0.0/8\n";
    for (const std::string& oid : m_oids)
        conf += "pass -p 1 " + oid + " " + dir + "/pass\n";
    testsupport::WriteFile(dir + "/snmpd.conf", conf);
    const std::vector<std::string> argv{program, "-f", "-C", "-c", dir + "/snmpd.conf", "-Lf", dir + "/snmpd.log",
                                        "-p", dir + "/snmpd.pid", "udp:" + m_address + ":" + std::to_string(m_port)};
    if (!m_process.Start(argv, NetSnmpEnvironment(dir), dir + "/output"))
        return fail("snmpd could not be started");
    // Ready once it answers a request for its up-time.
    const ber::Bytes probe = snmp::Request(1, {"1.3.6.1.2.1.1.3.0"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // Each round waits up to 100 ms for an answer and then sleeps 50 ms, so the limit can be
        // overrun by about one round.
        if (snmp::UdpExchange(m_address, m_port, probe, 100))
            return true;
        // An snmpd that has already ended, for example because its port is taken, is reported at
        // once instead of after the whole timeout.
        if (m_process.Wait(0) >= 0)
            return fail("snmpd ended: " + Log());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("snmpd did not answer within " + std::to_string(timeoutMs) + " ms: " + Log());
}

void CSnmpd::Stop()
{
    if (m_process.Running())
        m_process.Stop(SIGTERM, 5000);
}

std::string CSnmpd::Log() const
{
    return testsupport::ReadFile(m_dir.Path() + "/snmpd.log") + testsupport::ReadFile(m_dir.Path() + "/output");
}

} // namespace sim::net
