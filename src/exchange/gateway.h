// Gateways as users name them: tcp://HOST[:PORT] for Modbus TCP (the gateway converts to RTU)
// and rtu+tcp://HOST[:PORT] for RTU frames passed unchanged over the connection (a serial
// device server). HOST is an IPv4 address, an IPv6 address in brackets or a name.
#pragma once

#include "framer.h"
#include "gateway_address.h"
#include "tcp_transport.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv31 {

inline constexpr int kModbusTcpPort = 502;

// The one reading of gateway addresses, shared with the window's port library.
using GatewayAddress = ::GatewayTarget;
inline bool NamesGateway(std::string_view text)
{
    return IsGatewayText(text);
}
// Reads a gateway address; nothing, with the reason (naming the text) in `error`.
std::optional<GatewayAddress> ParseGateway(std::string_view text, std::string& error);

// The transport and framer that reach a gateway: the connection, with MBAP framing for
// Modbus TCP or RTU framing (replies ended by their computed length) for RTU over TCP.
struct GatewayLink {
    std::unique_ptr<TcpTransport> transport;
    std::unique_ptr<Framer> framer;
};
GatewayLink MakeGatewayLink(const GatewayAddress& address, int connectTimeoutMs);

} // namespace kv31
