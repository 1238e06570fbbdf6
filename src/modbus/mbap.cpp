/*
 * Puts the MBAP header in front of a PDU and checks it on the way back. MbapHeaderFault judges the
 * protocol and length fields as soon as their bytes have come; MbapLength builds on it to tell a
 * reader how many bytes a frame needs; DecodeMbap accepts only a buffer that holds exactly one
 * frame.
 */
#include "mbap.h"

#include "text.h"

namespace modbus {

Bytes EncodeMbap(const Frame& frame)
{
    Bytes wire;
    // Room for the seven header bytes, the function and the data.
    wire.reserve(kMbapHeaderBytes + frame.pdu.data.size() + 1);
    PutWord(wire, frame.transaction);
    PutWord(wire, kMbapProtocol);
    // The length counts the unit and the PDU: a request with function and 4 data bytes carries 1 +
    // 5 = 6.
    PutWord(wire, static_cast<std::uint16_t>(1 + frame.pdu.size()));
    wire.push_back(frame.station);
    wire.push_back(frame.pdu.function);
    wire.insert(wire.end(), frame.pdu.data.begin(), frame.pdu.data.end());
    return wire;
}

std::string MbapHeaderFault(Direction direction, const std::uint8_t* head, std::size_t size)
{
    if (size >= 4 && Word(head + 2) != kMbapProtocol) {
        return "protocol id 0x" + HexDigits(Word(head + 2), 4) + " is not Modbus";
    }
    if (size >= kMbapPrefixBytes) {
        const std::size_t length = Word(head + 4);
        // A reply's minimum is 1 + 2 = 3, so a reply header with length 2 is refused.
        if (length < MbapMinLength(direction) || length > kMbapMaxLength)
            return "MBAP length " + std::to_string(length) + " (" + std::to_string(MbapMinLength(direction)) + ".."
                 + std::to_string(kMbapMaxLength) + ")";
    }
    return {};
}

std::size_t MbapLength(Direction direction, const std::uint8_t* head, std::size_t size)
{
    if (!MbapHeaderFault(direction, head, size).empty())
        return kUnknownLength;
    // Sound so far, but the length field has not fully come, so 0 asks for more bytes.
    if (size < kMbapPrefixBytes)
        return 0;
    // A length field of 6 makes a 12-byte frame.
    return kMbapPrefixBytes + Word(head + 4);
}

std::optional<Frame> DecodeMbap(Direction direction, const std::uint8_t* wire, std::size_t size)
{
    // Incomplete or faulty heads yield 0 or kUnknownLength, neither of which can equal a size of
    // at least 7; trailing extra bytes are refused too.
    if (size < kMbapHeaderBytes || MbapLength(direction, wire, size) != size)
        return std::nullopt;
    Frame frame;
    frame.transaction = Word(wire);
    frame.station = wire[6];
    frame.pdu.function = wire[7];
    // Data starts after the unit at offset 6 and the function at 7; the protocol and length fields
    // are not kept.
    frame.pdu.data.assign(wire + 8, wire + size);
    return frame;
}

} // namespace modbus
