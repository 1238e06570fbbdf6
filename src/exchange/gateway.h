// Gateways as users name them: tcp://HOST[:PORT] for Modbus TCP (the gateway converts to RTU)
// and rtu+tcp://HOST[:PORT] for RTU frames passed unchanged over the connection (a serial
// device server). HOST is an IPv4 address, an IPv6 address in brackets or a name.
#pragma once

#include "framer.h"
#include "tcp_transport.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv31 {

inline constexpr int kModbusTcpPort = 502;

struct GatewayAddress {
    enum class Mode { ModbusTcp, RtuOverTcp };
    Mode mode = Mode::ModbusTcp;
    std::string host; // IPv6 without its brackets
    int port = kModbusTcpPort;

    // The address written out whole: rtu+tcp://[::1]:4001
    std::string Text() const;
    bool operator==(const GatewayAddress&) const = default;
};

// Whether the text is meant as a gateway (begins with tcp:// or rtu+tcp://), well formed or not.
bool NamesGateway(std::string_view text);
// Reads a gateway address; nothing, with the reason in `error`, for a malformed one.
std::optional<GatewayAddress> ParseGateway(std::string_view text, std::string& error);

// The transport and framer that reach a gateway: the connection, with MBAP framing for
// Modbus TCP or RTU framing (replies ended by their computed length) for RTU over TCP.
struct GatewayLink {
    std::unique_ptr<TcpTransport> transport;
    std::unique_ptr<Framer> framer;
};
GatewayLink MakeGatewayLink(const GatewayAddress& address, int connectTimeoutMs);

} // namespace kv31
