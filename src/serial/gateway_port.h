// One numbered port served by a gateway over TCP instead of a serial device. RTU over TCP
// passes the bytes unchanged both ways; Modbus TCP turns each frame written into an MBAP
// request and each reply to it into an RTU frame with its CRC, so readers of the port see RTU
// either way. A connection the gateway drops, or that fails, is a lost link: from then on
// reads and writes fail, as on an adapter pulled out.
//
// The connection is the engine's TCP transport, the same client kv31ctl uses: the window polls
// its ports every 50 ms and needs nothing of an event loop's socket. Only Open blocks (within
// the connect timeout, name resolution included) and WaitInput (as long as asked).
#pragma once

#include "gateway_address.h"
#include "mbap.h"
#include "stream.h"
#include "tcp_transport.h"

#include <cstdint>

// The Modbus TCP request for one RTU frame written to the port; empty for a frame that is cut
// short or whose CRC fails (a module ignores such a frame on a line, and Modbus TCP cannot
// carry it).
Bytes MbapRequestOf(const Bytes& rtu, std::uint16_t transaction);

// The window's side of Modbus TCP under the framing room's client policy: each RTU frame written
// becomes a request under the next transaction number, and out of the connection's bytes only
// the reply to the request in flight is handed on, as an RTU frame with its CRC; any other reply
// is dropped. A header of another protocol drops what the read brought with it. What it holds
// stays below one reply.
class MbapReplies {
public:
    // The Modbus TCP request for an RTU frame written; empty for one MbapRequestOf refuses. The
    // frame takes a transaction number either way and is from now on the request in flight.
    Bytes Request(const Bytes& rtu) { return MbapRequestOf(rtu, m_client.Begin()); }
    // Takes the bytes one read brought and appends the RTU frame of every reply they complete.
    void Feed(const std::uint8_t* data, std::size_t size, Bytes& rtu);
    std::size_t Buffered() const { return m_framer.Buffered(); }
    void Clear() { m_framer.DropAll(); }

private:
    modbus::StreamFramer m_framer{modbus::Encoding::Mbap, modbus::Direction::Reply};
    modbus::MbapClient m_client;
};

class GatewayPort {
public:
    GatewayPort(GatewayAddress address, int connectTimeoutMs);
    GatewayPort(const GatewayPort&) = delete;
    GatewayPort& operator=(const GatewayPort&) = delete;

    // Connects: SIO_OK, or SIO_OPENFAIL for a gateway that refuses, is not reached in time or
    // whose name does not resolve in time (LastError says which).
    int Open();
    void Close();
    // As sio_read, sio_write and sio_waitinput. A write is one RTU frame.
    int Read(std::uint8_t* buf, int len);
    int Write(const std::uint8_t* buf, int len);
    int WaitInput(int ms);
    std::string LastError() const { return m_connection.LastError(); }

    // Bytes held for the reader before the port stops taking more from the connection.
    static constexpr std::size_t kBufferCap = 64 * 1024;

private:
    // Moves what the connection brought into the bytes the reader gets; false once it is lost.
    bool Pull(int waitMs);

    GatewayAddress m_address;
    kv31::TcpTransport m_connection;
    MbapReplies m_replies;
    Bytes m_input; // for the reader
};
