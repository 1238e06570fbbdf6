#include "mbap_framer.h"

#include <algorithm>

namespace kv31 {

namespace {
std::uint16_t Word(const Bytes& f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}
} // namespace

Bytes MbapFramer::Encode(std::uint8_t station, const Request& request)
{
    ++m_transaction;
    m_sent = true;
    Bytes rtu = RequestFrame(station, request);
    rtu.resize(rtu.size() - 2); // the CRC: TCP has its own integrity check
    const auto length = static_cast<std::uint16_t>(rtu.size());
    Bytes wire(6 + rtu.size());
    wire[0] = static_cast<std::uint8_t>(m_transaction >> 8);
    wire[1] = static_cast<std::uint8_t>(m_transaction & 0xFF);
    wire[4] = static_cast<std::uint8_t>(length >> 8); // bytes 2 and 3: protocol 0
    wire[5] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(rtu.begin(), rtu.end(), wire.begin() + 6); // the unit (station) and the PDU
    return wire;
}

std::size_t MbapFramer::ReplyLength(const Bytes& head) const
{
    if (head.size() < 6)
        return 0;
    const std::uint16_t length = Word(head, 4);
    // The unit, a function and at least one byte more (an exception code, a count).
    if (Word(head, 2) != 0 || length < 3 || length > kMbapMaxLength)
        return kUnknownLength;
    return 6u + length;
}

Framer::Integrity MbapFramer::Decode(const Bytes& wire, Bytes& rtu) const
{
    if (wire.size() < kMbapHeaderBytes + 2 || wire.size() > 6 + kMbapMaxLength || std::size_t{Word(wire, 4)} != wire.size() - 6)
        return Integrity::Corrupted;
    if (Word(wire, 2) != 0 || !m_sent || Word(wire, 0) != m_transaction)
        return Integrity::Mismatched;
    rtu.assign(wire.begin() + 6, wire.end());
    AppendCrc(rtu);
    return Integrity::Ok;
}

std::size_t MbapFramer::MaxReplyBytes() const
{
    return 6u + kMbapMaxLength;
}

} // namespace kv31
