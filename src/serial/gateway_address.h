// A gateway named in place of a serial device: tcp://HOST[:PORT] for Modbus TCP (the gateway
// converts to RTU) or rtu+tcp://HOST[:PORT] for RTU frames passed unchanged over the
// connection (a serial device server). HOST is an IPv4 address, an IPv6 address in brackets
// or a name; the port defaults to 502.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct GatewayTarget {
    enum class Mode { ModbusTcp, RtuOverTcp };
    Mode mode = Mode::ModbusTcp;
    std::string host; // an IPv6 address without its brackets
    int port = 502;

    // The address written out whole: rtu+tcp://[::1]:4001
    std::string Text() const;
    bool operator==(const GatewayTarget&) const = default;
};

// Whether the text is meant as a gateway (begins with tcp:// or rtu+tcp://), well formed or not.
bool IsGatewayText(std::string_view text);
// Reads a gateway; nothing, with the reason in `error`, for a malformed one.
std::optional<GatewayTarget> ParseGatewayTarget(std::string_view text, std::string& error);
