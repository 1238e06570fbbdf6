/*
 * Frames requests for RTU over a TCP connection exactly as they go on a serial line, CRC included,
 * and passes replies back unchanged after a length and CRC check.
 */
#include "framer.h"

namespace kv31 {

Bytes RtuFramer::Encode(std::uint8_t station, const Request& request)
{
    return RequestFrame(station, request);
}

std::size_t RtuFramer::ReplyLength(const Bytes& head) const
{
    if (head.size() < 2)
        return 0;
    const std::uint8_t function = head[1];
    if (function & fn::kExceptionBit)
        return 5; // station, function, code, CRC
    switch (function) {
    case fn::kReadHolding:
    case fn::kReadInput:
        // 0 asks for more bytes; a read reply with a count of 4 is 5 + 4 = 9 bytes.
        return head.size() < 3 ? 0 : 5u + head[2]; // station, function, count, data, CRC
    case fn::kWriteSingle:
    case fn::kWriteMultiple:
        return 8; // station, function, register, value or count, CRC
    default:
        return kUnknownLength;
    }
}

Framer::Integrity RtuFramer::Decode(const Bytes& wire, Bytes& rtu) const
{
    if (wire.size() < 4 || wire.size() > kMaxFrameBytes || !CheckCRC(wire, static_cast<std::int16_t>(wire.size())))
        return Integrity::Corrupted;
    rtu = wire;
    return Integrity::Ok;
}

} // namespace kv31
