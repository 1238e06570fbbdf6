#include "framer.h"

namespace kv31 {

using modbus::Direction;

Bytes RtuFramer::Encode(const modbus::Frame& request)
{
    return modbus::EncodeRtu(request);
}

std::size_t RtuFramer::ReplyLength(const Bytes& head) const
{
    return modbus::RtuLength(Direction::Reply, head);
}

Framer::Integrity RtuFramer::Decode(const Bytes& wire, modbus::Frame& reply)
{
    std::optional<modbus::Frame> frame = modbus::DecodeRtu(wire);
    if (!frame)
        return Integrity::Corrupted;
    reply = std::move(*frame);
    return Integrity::Ok;
}

Bytes MbapFramer::Encode(const modbus::Frame& request)
{
    return m_client.Encode(request.station, request.pdu);
}

std::size_t MbapFramer::ReplyLength(const Bytes& head) const
{
    return modbus::MbapLength(Direction::Reply, head);
}

Framer::Integrity MbapFramer::Decode(const Bytes& wire, modbus::Frame& reply)
{
    // Whole: a length field that counts exactly the bytes after it, within Modbus's bounds.
    const bool whole = wire.size() >= modbus::kMbapPrefixBytes + modbus::MbapMinLength(Direction::Reply)
                    && wire.size() <= modbus::kMbapMaxBytes && modbus::Word(wire, 4) == wire.size() - modbus::kMbapPrefixBytes;
    if (!whole)
        return Integrity::Corrupted;
    // Another protocol's frame, or a reply to another transaction, is not decoded at all.
    std::optional<modbus::Frame> frame = modbus::DecodeMbap(Direction::Reply, wire);
    if (!frame || !m_client.Take(*frame))
        return Integrity::Mismatched;
    reply = std::move(*frame);
    return Integrity::Ok;
}

} // namespace kv31
