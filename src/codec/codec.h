// Frame codec: CRC-16/MODBUS, frame check, hex text <-> bytes, number lists,
// signed 16-bit register values. No state, no dependencies beyond the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF) over `count` bytes, any number of
// them: the one routine every side's framing and the window's frame check use.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t count);

// CRC-16/MODBUS over the first Nums bytes of Data (none when Nums <= 0).
void GetCRC(const Bytes& Data, std::int16_t Nums, std::uint8_t& crcL, std::uint8_t& crcH);

// True when the frame of Nums bytes ends with the CRC of the bytes before it, low byte first.
// Nums below 3, or beyond the size of Data, gives false.
bool CheckCRC(const Bytes& Data, std::int16_t Nums);

// True when the `size` bytes at `frame` end with the CRC of the bytes before them (at least
// three bytes); reads nothing beyond them and copies nothing.
bool CrcChecks(const std::uint8_t* frame, std::size_t size);

// The labels a traffic log writes before a frame's hex text (the window's pane, kv31ctl's
// --verbose): what was sent and what was received.
inline constexpr const char* kSentLabel = "发送: ";
inline constexpr const char* kReceivedLabel = "接收: ";

// "01 0A FF": two upper-case digits a byte, single spaces, no leading or trailing space.
std::string GetHEXString(const Bytes& bData);

// Splits the text (spaces trimmed at both ends) at Delimiter and reads each piece as a hex
// byte. Returns nothing on an empty text, an empty piece, a non-hex piece or a value above 255.
std::optional<Bytes> GetByteArrForHexString(std::string_view inHexString, std::string_view Delimiter);

// Comma-separated decimal numbers, fractions rounded halves to even. Nothing on any bad or
// empty piece, nor for an empty text.
std::optional<std::vector<std::int32_t>> initArr_Long(std::string_view sArr);

// Big-endian two's-complement 16-bit value from its high byte a and low byte B.
std::int32_t SignedWord(std::uint8_t a, std::uint8_t B);
