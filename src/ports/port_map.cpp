/*
 * Maps a port number to a device path or a gateway address. Entries read from KV31_PORTS as
 * "N=PATH" pieces take precedence, and a number without an entry falls back to DefaultDevice
 * unless the map came from Only. FromSpec validates each entry and collects warnings, which
 * FromEnvironment prints to standard error. GatewayOf parses an explicit entry again whenever that
 * entry is gateway text.
 */
#include "port_map.h"

#include "text.h"

#include <cstdlib>
#include <iostream>


PortMap PortMap::FromSpec(const std::string& spec, std::vector<std::string>* warnings)
{
    PortMap map;
    // Pieces are separated by commas with blanks trimmed; empty pieces, as after a trailing comma,
    // are skipped without a warning.
    for (std::string_view piece : Split(spec, ",")) {
        const std::string entry(Trim(piece, " \t"));
        if (entry.empty())
            continue;
        const auto eq = entry.find('=');
        int port = 0;
        // The '=' must be neither first nor last, so "=x" and "3=" are both rejected.
        bool ok = eq != std::string::npos && eq > 0 && eq + 1 < entry.size();
        if (ok) {
            const std::optional<long long> number = ParseWhole(Trim(std::string_view(entry).substr(0, eq), " \t"), 1, 100);
            ok = number.has_value();
            port = static_cast<int>(number.value_or(0));
        }
        const std::string path = ok ? std::string(Trim(std::string_view(entry).substr(eq + 1), " \t")) : std::string();
        if (!ok || path.empty()) {
            if (warnings)
                warnings->push_back("KV31_PORTS: skipping malformed entry \"" + entry + "\" (expected N=PATH, N from 1 to 100)");
            continue;
        }
        std::string error;
        // Only gateway text is parsed here; a device path is kept without any check.
        if (IsGatewayText(path) && !ParseGatewayAddress(path, error)) {
            if (warnings)
                warnings->push_back("KV31_PORTS: skipping malformed entry \"" + entry + "\" (" + error + ")");
            continue;
        }
        // A repeated number keeps the later entry: "1=/dev/a,1=/dev/b" maps 1 to /dev/b.
        map.m_explicit[port] = path;
    }
    return map;
}

PortMap PortMap::FromEnvironment()
{
    const char* value = std::getenv("KV31_PORTS");
    std::vector<std::string> warnings;
    PortMap map = FromSpec(value ? value : "", &warnings);
    for (const std::string& w : warnings)
        std::cerr << "warning: " << w << '\n';
    return map;
}

PortMap PortMap::Only(const std::map<int, std::string>& devices)
{
    PortMap map;
    map.m_explicit = devices;
    // Numbers that are not listed map to an empty device.
    map.m_platformDefaults = false;
    return map;
}

std::string PortMap::DeviceOf(int port) const
{
    const auto it = m_explicit.find(port);
    if (it != m_explicit.end())
        return it->second;
    return m_platformDefaults ? DefaultDevice(port) : std::string();
}

std::optional<GatewayAddress> PortMap::GatewayOf(int port) const
{
    const auto it = m_explicit.find(port);
    if (it == m_explicit.end() || !IsGatewayText(it->second))
        return std::nullopt;
    std::string error;
    // Entries given to Only are never validated, so a malformed gateway there yields nothing, and
    // the parser's reason is discarded.
    return ParseGatewayAddress(it->second, error);
}

std::string PortMap::DefaultDevice(int port)
{
    if (port < 1 || port > 100)
        return {};
#ifdef _WIN32
    return "COM" + std::to_string(port);
#else
    // Ranges of 16, 16 and 32 numbers: port 1 is /dev/ttyUSB0, 17 is /dev/ttyACM0, 40 is
    // /dev/ttyS7, and 65 to 100 have no default on Linux.
    if (port <= 16)
        return "/dev/ttyUSB" + std::to_string(port - 1);
    if (port <= 32)
        return "/dev/ttyACM" + std::to_string(port - 17);
    if (port <= 64)
        return "/dev/ttyS" + std::to_string(port - 33);
    return {};
#endif
}
