/*
 * Modbus RTU frames: station, PDU, then a CRC16 sent low byte first. EncodeRtu builds a frame with
 * AppendCrc; RtuLength predicts a frame's size from the PDU length table; PlausibleRtuHead judges
 * whether the first bytes can begin a frame at all; DecodeRtu checks the size bounds and the CRC
 * before splitting the frame.
 */
#include "rtu.h"

namespace modbus {

void AppendCrc(Bytes& frame)
{
    const std::uint16_t crc = Crc16(frame.data(), frame.size());
    // Low byte first, then high byte.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

Bytes EncodeRtu(std::uint8_t station, const Pdu& pdu)
{
    Bytes wire;
    // The PDU plus the station byte and two CRC bytes.
    wire.reserve(pdu.size() + 3);
    wire.push_back(station);
    wire.push_back(pdu.function);
    wire.insert(wire.end(), pdu.data.begin(), pdu.data.end());
    AppendCrc(wire);
    return wire;
}

std::optional<Frame> DecodeRtu(const std::uint8_t* wire, std::size_t size)
{
    if (size < kRtuMinBytes || size > kRtuMaxBytes)
        return std::nullopt;
    if (!CrcChecks(wire, size))
        return std::nullopt;
    Frame frame;
    frame.station = wire[0];
    frame.pdu.function = wire[1];
    // Data runs from after the function up to, but not including, the two CRC bytes.
    frame.pdu.data.assign(wire + 2, wire + size - 2);
    return frame;
}

std::size_t RtuLength(Direction direction, const std::uint8_t* head, std::size_t size)
{
    // The station and the function byte are needed before the PDU table can be asked.
    if (size < 2)
        return 0;
    const std::size_t pdu = PduLength(direction, head + 1, size - 1);
    // 0 (too few bytes) and kUnknownLength pass through; otherwise station and CRC are added, so a
    // 5-byte read request PDU makes 1 + 5 + 2 = 8.
    return pdu == 0 || pdu == kUnknownLength ? pdu : 1 + pdu + 2;
}

bool PlausibleRtuHead(Direction direction, const std::uint8_t* head, std::size_t size)
{
    // A station number above kMaxStation cannot begin a frame.
    if (size >= 1 && head[0] > kMaxStation)
        return false;
    // A coil is written on (0xFF00) or off (0x0000), and its echo carries the same word.
    if (size >= 6 && head[1] == fn::kWriteCoil && !((head[4] == 0xFF || head[4] == 0x00) && head[5] == 0x00))
        return false;
    // Beyond the checks above, only an exception reply is examined further.
    if (size < 2 || direction != Direction::Reply || !(head[1] & fn::kExceptionBit))
        return true;
    const auto function = static_cast<std::uint8_t>(head[1] & ~fn::kExceptionBit);
    // The exception bit set on function 0 cannot be a refusal of any request.
    if (function == 0)
        return false;
    if (size < 3)
        return true;
    // An illegal-function exception is accepted for any function, as it can answer functions the
    // table does not know; any other exception needs both a known code and a known function.
    return head[2] == exception::kIllegalFunction || (KnownException(head[2]) && KnownFunction(function));
}

} // namespace modbus
