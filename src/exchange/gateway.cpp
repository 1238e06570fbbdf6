/*
 * Turns a user's gateway text into an address, and an address into a TCP transport named by its
 * text with the framer its mode calls for: MBAP for Modbus TCP, RTU framing otherwise.
 */
#include "gateway.h"

#include "mbap_framer.h"

namespace kv31 {

std::optional<GatewayAddress> ParseGateway(std::string_view text, std::string& error)
{
    std::string why;
    auto address = ParseGatewayTarget(text, why);
    if (!address)
        error = std::string(text) + ": " + why;
    return address;
}

GatewayLink MakeGatewayLink(const GatewayAddress& address, int connectTimeoutMs)
{
    GatewayLink link;
    link.transport = std::make_unique<TcpTransport>(address.host, address.port, connectTimeoutMs, address.Text());
    if (address.mode == GatewayAddress::Mode::ModbusTcp)
        link.framer = std::make_unique<MbapFramer>();
    else
        link.framer = std::make_unique<RtuFramer>();
    return link;
}

} // namespace kv31
