// Port names: a device class, a slash and the port ("KZ/WQTPRT001"),
// optionally followed by '?' and a lock key when a client opens one. A name
// without a port opens a configuration port: "KZ" that of a class, the
// empty name the root one. A port's settings live in the properties store
// at the path of its name. (Not to be confused with the "PortName"
// property, which names a port's device.)
//
// Names are read in two ways, each explicit:
// - Parse reads the name a client opens, as the daemon's connection does:
//   the lock key is split off, leading and trailing '/' are stripped, the
//   class is the text before the first '/' and the port all the text after
//   it, as it stands ("KZ//P" has the port "/P", which no store level is).
// - FromPath reads a name the way the properties store reads a path: only
//   its non-empty parts count ("/KZ//P/" is class KZ, port P). Components
//   read the names the daemon hands them so, and the configuration port its
//   paths.
#pragma once

#include <cstddef>
#include <string>

class CPortName {
public:
    CPortName() = default;

    // The name a client opens. The key is the text after the first '?';
    // when it holds '=', only the text after its first '='.
    static CPortName Parse(const std::string& text);
    // A name or path read by its non-empty parts; it has no key.
    static CPortName FromPath(const std::string& path);

    // The name without key: trimmed (Parse) or its parts joined by single
    // slashes (FromPath). Empty for the root configuration port.
    const std::string& Name() const { return m_name; }
    // The first part: the device class (empty for the root).
    const std::string& Class() const { return m_class; }
    // The second part: the port (empty for a configuration port).
    const std::string& Port() const { return m_port; }
    // The lock key (Parse only; empty when the name had none).
    const std::string& Key() const { return m_key; }

    // How many parts the name has: 0 the root, 1 a class, 2 a port; a path
    // read by FromPath may have more (a property, or a level below a port),
    // and is then neither a port nor a configuration port.
    size_t Depth() const { return m_depth; }
    bool IsPort() const { return m_depth == 2; }
    bool IsConfiguration() const { return m_depth < 2; }

    // Strips leading and trailing '/' (a string of slashes becomes empty).
    static std::string Trim(const std::string& text);
    // A path as the store reads it: FromPath(path).Name().
    static std::string Normalize(const std::string& path) { return FromPath(path).Name(); }

private:
    std::string m_name;
    std::string m_class;
    std::string m_port;
    std::string m_key;
    size_t m_depth = 0;
};
