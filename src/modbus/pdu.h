// The Modbus PDU (function and data) as the unit that passes between layers, the frame that
// carries it (station, and on Modbus TCP the transaction), function and exception codes, and
// the one table of request and reply lengths by function.
#pragma once

#include "codec.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace modbus {

namespace fn {
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHolding = 0x03;
inline constexpr std::uint8_t kReadInput = 0x04;
inline constexpr std::uint8_t kWriteCoil = 0x05;
inline constexpr std::uint8_t kWriteSingle = 0x06;
inline constexpr std::uint8_t kReadExceptionStatus = 0x07;
inline constexpr std::uint8_t kDiagnostics = 0x08;
inline constexpr std::uint8_t kCommEventCounter = 0x0B;
inline constexpr std::uint8_t kWriteCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultiple = 0x10;
inline constexpr std::uint8_t kReportServerId = 0x11;
inline constexpr std::uint8_t kMaskWrite = 0x16;
inline constexpr std::uint8_t kReadWriteMultiple = 0x17;
// Set in the function of a reply that refuses the request.
inline constexpr std::uint8_t kExceptionBit = 0x80;
} // namespace fn

namespace exception {
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kServerDeviceFailure = 0x04;
inline constexpr std::uint8_t kServerDeviceBusy = 0x06;
// From a gateway in front of the device rather than from the device itself.
inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayTargetFailed = 0x0B;
} // namespace exception

// "illegal data address", "gateway: the target did not answer", ...; "exception" for a code
// without a name.
std::string_view ExceptionName(std::uint8_t code);
// "read holding registers", ...; empty for a function the table does not know.
std::string_view FunctionName(std::uint8_t function);

// A PDU holds the function and at most 252 bytes of data.
inline constexpr std::size_t kMaxPduBytes = 253;

struct Pdu {
    std::uint8_t function = 0;
    Bytes data;

    bool IsException() const { return (function & fn::kExceptionBit) != 0; }
    std::size_t size() const { return 1 + data.size(); }
    bool operator==(const Pdu&) const = default;
};

// A PDU on its way: the station it is for or from (the unit on Modbus TCP) and, on Modbus TCP,
// the transaction it belongs to.
struct Frame {
    std::uint8_t station = 0;
    std::uint16_t transaction = 0;
    Pdu pdu;

    bool operator==(const Frame&) const = default;
};

enum class Direction { Request, Reply };

// The length of a whole PDU (function included) in `direction` that begins with the `size`
// bytes at `head`: 0 while they are too few to tell, kUnknownLength for a function whose form
// the table does not know. An exception reply is two bytes.
inline constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();
std::size_t PduLength(Direction direction, const std::uint8_t* head, std::size_t size);
// The byte count a normal reply to a read of `count` registers (03, 04) or bits (01, 02)
// carries; 0 for a function that reads nothing.
std::size_t ReadReplyByteCount(std::uint8_t function, std::uint16_t count);
// The shortest PDU in a direction: a function alone (a request), or a function and one more
// byte (a reply: an exception and its code at least).
std::size_t MinPduBytes(Direction direction);

// Big-endian 16-bit words, as Modbus carries them.
inline std::uint16_t Word(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
inline std::uint16_t Word(const Bytes& bytes, std::size_t at)
{
    return Word(bytes.data() + at);
}
inline void PutWord(Bytes& bytes, std::uint16_t word)
{
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

} // namespace modbus
