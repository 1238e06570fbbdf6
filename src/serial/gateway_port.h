// One numbered port served by a gateway over TCP instead of a serial device. RTU over TCP
// passes the bytes unchanged both ways; Modbus TCP turns each frame written into an MBAP
// request and each reply into an RTU frame (see mbap_rtu.h), so readers of the port see RTU
// either way. A connection the gateway drops, or that fails, is a lost link: from then on
// reads and writes fail, as on an adapter pulled out. Nothing here blocks but Open and
// WaitInput.
#pragma once

#include "gateway_address.h"
#include "mbap_rtu.h"

#include <QTcpSocket>
#include <cstdint>

class GatewayPort {
public:
    explicit GatewayPort(GatewayTarget target);
    GatewayPort(const GatewayPort&) = delete;
    GatewayPort& operator=(const GatewayPort&) = delete;

    // Connects within timeoutMs: SIO_OK, or SIO_OPENFAIL for a gateway that refuses, is not
    // reached in time or whose name does not resolve.
    int Open(int timeoutMs);
    void Close();
    // As sio_read, sio_write and sio_waitinput. A write is one RTU frame.
    int Read(std::uint8_t* buf, int len);
    int Write(const std::uint8_t* buf, int len);
    int WaitInput(int ms);

    // Starts a connection without waiting for it (for checking several gateways at once).
    static void StartConnecting(QTcpSocket& socket, const GatewayTarget& target);

    // Bytes held for the reader, or waiting to go out, before the port stops taking more.
    static constexpr qint64 kBufferCap = 64 * 1024;

private:
    // Moves what the connection brought into the bytes the reader gets.
    void Pull();
    bool Connected();

    GatewayTarget m_target;
    QTcpSocket m_socket;
    mbap::ReplyStream m_replies;
    Bytes m_input;
    std::uint16_t m_transaction = 0;
    bool m_lost = false;
};
