// Which device a port number stands for. KV31_PORTS names devices explicitly
// ("1=/tmp/ttyV0,3=/dev/ttyUSB2"), or a gateway in place of a device
// ("3=rtu+tcp://192.0.2.10:4001,4=tcp://gw.local"); a number it does not name follows the
// platform default.
#pragma once

#include "gateway_address.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class PortMap {
public:
    // Parses a KV31_PORTS value; malformed entries are skipped and described in `warnings`.
    static PortMap FromSpec(const std::string& spec, std::vector<std::string>* warnings = nullptr);
    // Reads KV31_PORTS from the environment, printing warnings on stderr.
    static PortMap FromEnvironment();
    // Only the named devices, no platform defaults (tests, and the simulator's own runs).
    static PortMap Only(const std::map<int, std::string>& devices);

    // The device path of a port number 1..100 (or the gateway as written), empty when there
    // is none.
    std::string DeviceOf(int port) const;
    // Whether KV31_PORTS (or Only) names the port number, rather than the platform's numbering.
    bool Names(int port) const { return m_explicit.count(port) > 0; }
    // The gateway a port number stands for, if it stands for one.
    std::optional<GatewayAddress> GatewayOf(int port) const;

    // The platform's own mapping: on Linux 1-16 /dev/ttyUSB0-15, 17-32 /dev/ttyACM0-15,
    // 33-64 /dev/ttyS0-31; on Windows COMn.
    static std::string DefaultDevice(int port);

private:
    std::map<int, std::string> m_explicit;
    bool m_platformDefaults = true;
};
