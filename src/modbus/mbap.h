// Modbus TCP: the MBAP header (transaction, protocol 0, length, unit) before the PDU, no CRC.
// The length field counts the unit and the PDU.
#pragma once

#include "pdu.h"

#include <optional>
#include <string>

namespace modbus {

inline constexpr std::size_t kMbapHeaderBytes = 7; // transaction, protocol, length, unit
// The bytes before the unit: transaction, protocol and length. The length field counts what
// follows them.
inline constexpr std::size_t kMbapPrefixBytes = 6;
inline constexpr std::uint16_t kMbapProtocol = 0;
inline constexpr std::size_t kMbapMaxLength = 1 + kMaxPduBytes;
inline constexpr std::size_t kMbapMaxBytes = kMbapPrefixBytes + kMbapMaxLength;

// The length field's bounds in a direction: the unit and the shortest PDU, the unit and the
// longest.
inline std::size_t MbapMinLength(Direction direction)
{
    return 1 + MinPduBytes(direction);
}

Bytes EncodeMbap(const Frame& frame);

// Why the header at the start of `head` cannot begin a Modbus TCP frame in `direction` ("protocol
// id 0x0001 is not Modbus", "MBAP length 300 (2..254)"); empty when it can, or while too few
// bytes have come to tell (the protocol is judged at 4 bytes, the length at 6).
std::string MbapHeaderFault(Direction direction, const std::uint8_t* head, std::size_t size);

// The length of the whole frame that begins with `head`: 0 while the header is not complete,
// kUnknownLength for a header that cannot begin a frame.
std::size_t MbapLength(Direction direction, const std::uint8_t* head, std::size_t size);
inline std::size_t MbapLength(Direction direction, const Bytes& head)
{
    return MbapLength(direction, head.data(), head.size());
}

// A whole frame whose header is sound and whose length field counts exactly its bytes; nothing
// otherwise.
std::optional<Frame> DecodeMbap(Direction direction, const std::uint8_t* wire, std::size_t size);
inline std::optional<Frame> DecodeMbap(Direction direction, const Bytes& wire)
{
    return DecodeMbap(direction, wire.data(), wire.size());
}

// A Modbus TCP client's transactions, one policy for every client of the project: each request
// takes the next transaction number (after 65535 comes 0), and a reply is taken only when it
// carries the number of the request in flight. Then nothing is in flight any more, so a second
// reply, or a stale one to an earlier request, is dropped.
class MbapClient {
public:
    // The next transaction number, from now on the one in flight.
    std::uint16_t Begin()
    {
        ++m_transaction;
        m_inFlight = true;
        return m_transaction;
    }
    // The request's frame on the wire under the next transaction number.
    Bytes Encode(std::uint8_t station, const Pdu& pdu) { return EncodeMbap({station, Begin(), pdu}); }
    // Whether `reply` answers the request in flight; when it does, that request is answered.
    bool Take(const Frame& reply)
    {
        if (!m_inFlight || reply.transaction != m_transaction)
            return false;
        m_inFlight = false;
        return true;
    }

private:
    std::uint16_t m_transaction = 0;
    bool m_inFlight = false;
};

} // namespace modbus
