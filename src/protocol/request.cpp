/*
 * Builds, encodes, parses and checks the Modbus requests the tool uses: read holding, read input,
 * write single and write multiple. RequestPdu turns a Request into a PDU, and RequestFrame adds
 * the station and RTU framing. ParseRequest goes the other way and reports why a PDU is refused.
 * JudgeReply and CheckReply compare a reply with its request by station, function, length and
 * content. ReplyValue reads the i-th word of a read reply.
 */
#include "request.h"

#include "rtu.h"

namespace kv31 {

using modbus::PutWord;
using modbus::Word;

Request ReadHolding(std::uint16_t reg, std::uint16_t count)
{
    return {fn::kReadHolding, reg, count, {}};
}

Request ReadInput(std::uint16_t reg, std::uint16_t count)
{
    return {fn::kReadInput, reg, count, {}};
}

Request WriteSingle(std::uint16_t reg, std::uint16_t value)
{
    return {fn::kWriteSingle, reg, 1, {value}};
}

Request WriteMultiple(std::uint16_t reg, std::vector<std::uint16_t> values)
{
    // The count is the number of values, cut to 16 bits.
    const auto count = static_cast<std::uint16_t>(values.size());
    return {fn::kWriteMultiple, reg, count, std::move(values)};
}

modbus::Pdu RequestPdu(const Request& request)
{
    modbus::Pdu pdu{request.function, {}};
    PutWord(pdu.data, request.reg);
    switch (request.function) {
    case fn::kWriteSingle:
        // A write-single Request with no values writes 0.
        PutWord(pdu.data, request.values.empty() ? 0 : request.values.front());
        break;
    case fn::kWriteMultiple:
        PutWord(pdu.data, request.count);
        // One byte holding twice the value count; e.g. 3 values give 6.
        pdu.data.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
        for (std::uint16_t v : request.values)
            PutWord(pdu.data, v);
        break;
    default:
        PutWord(pdu.data, request.count);
        break;
    }
    return pdu;
}

Bytes RequestFrame(std::uint8_t station, const Request& request)
{
    return modbus::EncodeRtu(station, RequestPdu(request));
}

std::optional<Request> ParseRequest(const modbus::Pdu& pdu, RequestFault* fault)
{
    RequestFault ignored = RequestFault::None;
    // The alias lets the body set the fault unconditionally, whether or not the caller passed one.
    RequestFault& why = fault ? *fault : ignored;
    why = RequestFault::None;
    const Bytes& d = pdu.data;
    Request r;
    r.function = pdu.function;
    switch (r.function) {
    case fn::kReadHolding:
    case fn::kReadInput:
    case fn::kWriteSingle:
        if (d.size() != 4) {
            why = RequestFault::Length;
            return std::nullopt;
        }
        r.reg = Word(d, 0);
        if (r.function == fn::kWriteSingle)
            r.values = {Word(d, 2)};
        else
            r.count = Word(d, 2);
        break;
    case fn::kWriteMultiple: {
        // The layout is register (2), count (2), byte count (1), then exactly that many bytes;
        // e.g. 2 registers need 5 + 4 = 9 bytes.
        if (d.size() < 5 || d.size() != 5u + d[4]) {
            why = RequestFault::Length;
            return std::nullopt;
        }
        r.reg = Word(d, 0);
        r.count = Word(d, 2);
        // The byte count must also equal twice the register count, which keeps the word reads
        // below inside d.
        if (d[4] != r.count * 2) {
            why = RequestFault::ByteCount;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < r.count; ++i)
            r.values.push_back(Word(d, 5 + 2 * i));
        break;
    }
    default:
        why = RequestFault::UnknownFunction;
        return std::nullopt;
    }
    return r;
}

std::size_t ExpectedReplyLength(const Request& request)
{
    // The reply's form by function: its length needs the byte count a normal reply carries.
    Bytes head{0, request.function};
    // Only reads have a length set by a byte count; for the write functions, station and function
    // are enough for RtuLength.
    if (request.function == fn::kReadHolding || request.function == fn::kReadInput)
        head.push_back(static_cast<std::uint8_t>(modbus::ReadReplyByteCount(request.function, request.count)));
    return modbus::RtuLength(modbus::Direction::Reply, head);
}

modbus::ReplyVerdict JudgeReply(const modbus::Frame& request, const modbus::Frame& reply)
{
    using modbus::ReplyVerdict;
    const std::optional<Request> asked = ParseRequest(request.pdu);
    // A broadcast request takes a reply from any station.
    if (!asked || (request.station != kBroadcastStation && reply.station != request.station))
        return ReplyVerdict::WrongReply;
    const modbus::Pdu& pdu = reply.pdu;
    const Bytes& d = pdu.data;
    // An exception reply carries the function with the exception bit set and exactly one code
    // byte.
    if (pdu.function == (asked->function | fn::kExceptionBit))
        return d.size() == 1 ? ReplyVerdict::Exception : ReplyVerdict::WrongReply;
    // The RTU frame's length less its station and CRC.
    if (pdu.function != asked->function || pdu.size() + 3 != ExpectedReplyLength(*asked))
        return ReplyVerdict::WrongReply;
    // The remaining content check is left to modbus::Confirms on the two PDUs.
    return modbus::Confirms(request.pdu, pdu) ? ReplyVerdict::Accepted : ReplyVerdict::WrongReply;
}

modbus::ReplyVerdict CheckReply(std::uint8_t station, const Request& request, const Bytes& reply)
{
    const std::optional<modbus::Frame> frame = modbus::DecodeRtu(reply);
    // Bytes that do not decode as an RTU frame count as a wrong reply; otherwise the request is
    // framed for the same station and judged.
    return frame ? JudgeReply(FrameOf(station, request), *frame) : modbus::ReplyVerdict::WrongReply;
}

std::uint16_t ReplyValue(const Bytes& reply, std::size_t i)
{
    // In raw reply bytes, word i follows the station, function and byte count; e.g. word 0 is
    // bytes 3-4.
    return Word(reply, 3 + 2 * i);
}

std::uint16_t ReplyValue(const modbus::Frame& reply, std::size_t i)
{
    // In a decoded frame the data begins after the function, so only the byte count precedes the
    // words.
    return Word(reply.pdu.data, 1 + 2 * i);
}

} // namespace kv31
