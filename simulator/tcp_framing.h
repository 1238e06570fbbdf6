// Requests out of a TCP byte stream, as a gateway in front of an RS-485 line reads them, and
// the gateway's reply to each. No sockets here: bytes in, requests out, with a fixed bound
// on what is held per client. The framing itself is the framing room's; this is the gateway's
// policy on top of it.
//
// Modbus TCP: the MBAP header and the PDU; the request goes to the line as unit id + PDU +
// CRC. A header that cannot start a request (another protocol, a length outside 2..254) ends
// the connection.
// RTU over TCP: RTU frames unchanged. A stream has no silence, so a request ends at the
// length its function implies (8 bytes for 03/04/06, 9 + byte count for 10); an unknown
// function or a bad CRC drops everything buffered, as a slave on a serial line would
// ignore the garbled bytes.
#pragma once

#include "stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tcpgw {

enum class Mode { ModbusTcp, RtuOverTcp };

// Bytes a client may have buffered at once: several whole requests, never more.
constexpr std::size_t kBufferBytes = 1024;

struct Request {
    Bytes rtu;                     // the frame for the line: station, PDU, CRC
    std::uint16_t transaction = 0; // Modbus TCP: echoed in the reply
};

class RequestStream {
public:
    enum class Status {
        Request,  // `request` holds the next one
        NeedMore, // nothing complete yet
        Dropped,  // RTU over TCP: the buffered bytes were garbage and are gone (`why` says why)
        Close,    // Modbus TCP: the stream cannot carry requests; end the connection
    };
    struct Result {
        Status status = Status::NeedMore;
        Request request;
        std::string why;
    };

    explicit RequestStream(Mode mode);

    // How many bytes Feed takes now (0 once the stream is to be closed).
    std::size_t Room() const { return m_closed ? 0 : m_framer.Room(); }
    // Appends bytes from the stream; anything beyond Room() is ignored.
    void Feed(const std::uint8_t* data, std::size_t n);
    // The next complete request, or why there is none.
    Result Next();
    std::size_t Buffered() const { return m_framer.Buffered(); }

private:
    Mode m_mode;
    modbus::StreamFramer m_framer;
    bool m_closed = false;
};

// The RTU form of an exception a gateway sends itself, CRC included.
Bytes GatewayException(const Request& request, std::uint8_t code);

// What goes back on the stream for `request`, given the line's answer (RTU, CRC included)
// or its silence. Modbus TCP: the answer as MBAP (same transaction and unit id, CRC
// removed), silence as exception 0x0B. RTU over TCP: the answer unchanged, silence as
// nothing.
std::optional<Bytes> GatewayReply(Mode mode, const Request& request, const std::optional<Bytes>& lineAnswer);

} // namespace tcpgw
