/*
 * Builds the transport and framer pair for a link: a TCP connection for a gateway, framed by MBAP
 * only in Modbus TCP mode and by RTU otherwise, or a serial device, always framed by RTU.
 */
#include "gateway.h"

#include "serial_transport.h"
#include "tcp_transport.h"

namespace kv31 {

Link GatewayLink(const GatewayAddress& address, int connectTimeoutMs, const std::atomic<bool>* interrupt)
{
    Link link;
    auto connection = std::make_unique<TcpTransport>(address.host, address.port, connectTimeoutMs, address.Text());
    connection->interrupt = interrupt;
    link.transport = std::move(connection);
    if (address.mode == GatewayAddress::Mode::ModbusTcp)
        link.framer = std::make_unique<MbapFramer>();
    else
        link.framer = std::make_unique<RtuFramer>();
    return link;
}

Link SerialLink(const std::string& device, const PortLine& line)
{
    return {std::make_unique<SerialTransport>(device, line), std::make_unique<RtuFramer>()};
}

} // namespace kv31
