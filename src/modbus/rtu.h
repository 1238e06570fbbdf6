// Modbus RTU: the station, the PDU and the CRC-16/MODBUS of both, low byte first.
#pragma once

#include "pdu.h"

#include <optional>

namespace modbus {

// Station and function with the CRC at least; station, the longest PDU and the CRC at most.
inline constexpr std::size_t kRtuMinBytes = 4;
inline constexpr std::size_t kRtuMaxBytes = 1 + kMaxPduBytes + 2;

// Appends the CRC of the bytes, low byte first.
void AppendCrc(Bytes& frame);
Bytes EncodeRtu(std::uint8_t station, const Pdu& pdu);
inline Bytes EncodeRtu(const Frame& frame)
{
    return EncodeRtu(frame.station, frame.pdu);
}

// The station and PDU of a whole RTU frame whose CRC checks; nothing for one that is too short,
// too long or whose CRC fails.
std::optional<Frame> DecodeRtu(const std::uint8_t* wire, std::size_t size);
inline std::optional<Frame> DecodeRtu(const Bytes& wire)
{
    return DecodeRtu(wire.data(), wire.size());
}

// The length of the whole RTU frame in `direction` that begins with `head` (station first),
// CRC included: 0 while the bytes are too few to tell, kUnknownLength for a function the
// table does not know.
std::size_t RtuLength(Direction direction, const std::uint8_t* head, std::size_t size);
inline std::size_t RtuLength(Direction direction, const Bytes& head)
{
    return RtuLength(direction, head.data(), head.size());
}

// The highest station a module may have; 248 to 255 are reserved.
inline constexpr std::uint8_t kMaxStation = 247;

// Whether the bytes at `head` (station first) could begin a frame a device sends in
// `direction`: a station of 0 to 247, a coil written with 0xFF00 or 0x0000 (a write of a
// single coil and its echo) and, for an exception, a code Modbus defines for a function the
// table knows (or code 1, illegal function, for any function). True while the bytes are too
// few to tell. A listener finding frames in a stream takes no other from noise.
bool PlausibleRtuHead(Direction direction, const std::uint8_t* head, std::size_t size);

} // namespace modbus
