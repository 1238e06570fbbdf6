// A gateway named in place of a serial device: tcp://HOST[:PORT] for Modbus TCP (the gateway
// converts to RTU) or rtu+tcp://HOST[:PORT] for RTU frames passed unchanged over the
// connection (a serial device server). HOST is an IPv4 address, an IPv6 address in brackets
// or a name; the port defaults to 502. Schemes are read in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct GatewayAddress {
    enum class Mode { ModbusTcp, RtuOverTcp };
    Mode mode = Mode::ModbusTcp;
    std::string host; // an IPv6 address without its brackets
    int port = 502;

    // The address written out whole: rtu+tcp://[::1]:4001
    std::string Text() const;
    bool operator==(const GatewayAddress&) const = default;
};

// Whether the text is meant as an address rather than a device path: it begins with a scheme
// and "://" (tcp://, rtu+tcp://, or one the tool does not speak, such as udp://), well formed
// or not.
bool IsGatewayText(std::string_view text);
// Reads a gateway address; nothing, with the reason in `error`, for a malformed one or a
// scheme the tool does not speak (the reason names the ones it speaks).
std::optional<GatewayAddress> ParseGatewayAddress(std::string_view text, std::string& error);
