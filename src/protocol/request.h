// Modbus requests to the module: built from station, function, register and value or count by
// one routine, read back from a request PDU, and the check that a reply answers a given request
// before anything is read from it.
#pragma once

#include "kv31_protocol.h"
#include "pdu.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kv31 {

struct Request {
    std::uint8_t function = fn::kReadHolding;
    std::uint16_t reg = 0;
    std::uint16_t count = 1;            // reads and multiple writes: number of registers
    std::vector<std::uint16_t> values;  // writes: one value (06) or `count` values (10)

    bool operator==(const Request&) const = default;
};

Request ReadHolding(std::uint16_t reg, std::uint16_t count = 1);
Request ReadInput(std::uint16_t reg, std::uint16_t count = 1);
Request WriteSingle(std::uint16_t reg, std::uint16_t value);
Request WriteMultiple(std::uint16_t reg, std::vector<std::uint16_t> values);

// The auto-detection's probe, sent to station 0: five registers from register 0.
inline Request DetectProbe()
{
    return ReadHolding(kRegRawReading, 5);
}

modbus::Pdu RequestPdu(const Request& request);
// The complete RTU frame of a request to a station, CRC included.
Bytes RequestFrame(std::uint8_t station, const Request& request);

// Why a PDU is not a request, for a module that answers some of them with an exception.
enum class RequestFault {
    None,
    UnknownFunction, // a function other than the four
    Length,          // the length does not fit the function (or its byte count)
    ByteCount,       // a multiple write whose byte count is not twice its register count
};

// Reads a request PDU; nothing for one that is not one of the four functions in its exact form,
// with the reason in `fault` when asked.
std::optional<Request> ParseRequest(const modbus::Pdu& pdu, RequestFault* fault = nullptr);

// The length of a normal reply to the request as an RTU frame, CRC included.
std::size_t ExpectedReplyLength(const Request& request);

// The module's reply check: judges a decoded reply against the request it came for. A request
// to station 0 accepts any station (every module answers it). A normal reply must have the
// request's function and the length of its form; a read's byte count must fit its count, a
// single write's echo must carry the register and the value written, a multiple write's the
// register and the count. An exception is the function with the exception bit and one code.
modbus::ReplyVerdict JudgeReply(const modbus::Frame& request, const modbus::Frame& reply);
// The same for an RTU reply (the window's reply cycle): one whose CRC fails is a wrong reply.
modbus::ReplyVerdict CheckReply(std::uint8_t station, const Request& request, const Bytes& reply);

// A request to a station as the frame an engine sends.
inline modbus::Frame FrameOf(std::uint8_t station, const Request& request)
{
    return {station, 0, RequestPdu(request)};
}

// Register value i of a read reply: from byte 3 of the RTU frame, from byte 1 of the PDU's data.
std::uint16_t ReplyValue(const Bytes& reply, std::size_t i);
std::uint16_t ReplyValue(const modbus::Frame& reply, std::size_t i);

} // namespace kv31
