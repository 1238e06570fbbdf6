#include "framer.h"

namespace kv31 {

using modbus::Direction;

Bytes RtuFramer::Encode(std::uint8_t station, const Request& request)
{
    return RequestFrame(station, request);
}

std::size_t RtuFramer::ReplyLength(const Bytes& head) const
{
    return modbus::RtuLength(Direction::Reply, head);
}

Framer::Integrity RtuFramer::Decode(const Bytes& wire, Bytes& rtu) const
{
    if (!modbus::DecodeRtu(wire))
        return Integrity::Corrupted;
    rtu = wire;
    return Integrity::Ok;
}

Bytes MbapFramer::Encode(std::uint8_t station, const Request& request)
{
    ++m_transaction;
    m_sent = true;
    return modbus::EncodeMbap({station, m_transaction, RequestPdu(request)});
}

std::size_t MbapFramer::ReplyLength(const Bytes& head) const
{
    return modbus::MbapLength(Direction::Reply, head);
}

Framer::Integrity MbapFramer::Decode(const Bytes& wire, Bytes& rtu) const
{
    // Whole: a length field that counts exactly the bytes after it, within Modbus's bounds.
    const bool whole = wire.size() >= modbus::kMbapPrefixBytes + modbus::MbapMinLength(Direction::Reply)
                    && wire.size() <= modbus::kMbapMaxBytes && modbus::Word(wire, 4) == wire.size() - modbus::kMbapPrefixBytes;
    if (!whole)
        return Integrity::Corrupted;
    // Another protocol's frame, or a reply to another transaction, is not decoded at all.
    const std::optional<modbus::Frame> frame = modbus::DecodeMbap(Direction::Reply, wire);
    if (!frame || !m_sent || frame->transaction != m_transaction)
        return Integrity::Mismatched;
    rtu = modbus::EncodeRtu(*frame);
    return Integrity::Ok;
}

} // namespace kv31
