// net-snmp's own programs inside the test's network namespace, as an
// independent implementation to check SNMP against: snmpget queries an
// agent, and CSnmpd runs a real snmpd whose values the test sets.
//
// Neither reads the machine's net-snmp configuration or writes its
// persistent files: each run gets a temporary directory for its
// configuration search path, persistent directory, MIB directory and home.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ber.h"
#include "ChildProcess.h"
#include "TempDir.h"

namespace sim::net {

// The environment entries ("NAME=value") that keep a net-snmp program to
// dir (the subdirectories are made).
std::vector<std::string> NetSnmpEnvironment(const std::string& dir);
// The path of a net-snmp program ("snmpget", "snmpd"); empty when it is not
// installed.
std::string NetSnmpProgram(const std::string& name);

struct SnmpGetResult {
    int status = -1;     // exit status, -1 when it did not end in time
    std::string output;  // standard output and standard error
};
// Runs "snmpget -v1 -c <community> -On -r 0 -t 2 <options> <address>:<port>
// <oids>" (numeric identifiers; options such as "-Ox" for hexadecimal
// strings), at most 10 s.
SnmpGetResult SnmpGet(const std::string& address, const std::vector<std::string>& oids,
                      const std::vector<std::string>& options = {}, const std::string& community = "public",
                      uint16_t port = 161);

// A real snmpd on address:port (UDP), answering read-only SNMPv1 for the
// community "public" from 127.0.0.0/8. The values it serves come from its
// own configuration, written by the test: each identifier set before Start
// is handed to a small pass script that reads its type and value from a
// file, so that a value can also change (or be removed, which answers
// noSuchName) while snmpd runs. Identifiers first set after Start are not
// served. Identifiers the test does not set are snmpd's own (its system
// group, for example). Only GetRequest is served for the test's values.
class CSnmpd {
public:
    explicit CSnmpd(std::string address, uint16_t port = 161);
    // Stops snmpd and removes its directory.
    ~CSnmpd();
    CSnmpd(const CSnmpd&) = delete;
    CSnmpd& operator=(const CSnmpd&) = delete;

    void SetString(const std::string& oid, const std::string& text);  // no line break in it
    void SetOctets(const std::string& oid, const ber::Bytes& bytes);
    void SetInteger(const std::string& oid, int64_t value);
    void SetIpAddress(const std::string& oid, const std::string& address);
    void SetTimeTicks(const std::string& oid, uint32_t ticks);
    void SetObjectId(const std::string& oid, const std::string& value);
    void Remove(const std::string& oid);

    // Writes the configuration, starts snmpd in the foreground and waits
    // until it answers; false with the reason (snmpd missing, no private
    // network namespace, no answer within timeoutMs).
    bool Start(std::string* why, int timeoutMs = 10000);
    void Stop();

    const std::string& Address() const { return m_address; }
    uint16_t Port() const { return m_port; }
    const std::string& Directory() const { return m_dir.Path(); }
    // snmpd's log file and its standard output and error.
    std::string Log() const;

private:
    void Write(const std::string& oid, const std::string& type, const std::string& value);

    const std::string m_address;
    const uint16_t m_port;
    testsupport::CTempDir m_dir{"veltra-snmpd-"};
    std::vector<std::string> m_oids;  // dotted, with a leading dot
    testsupport::CChildProcess m_process;
};

} // namespace sim::net
