// Number handling shared by the request builders and decoders: how the tool reads a number
// typed into a field, rounds it, and writes it back. Independent of the C library's locale:
// numbers are always read and written with a point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Nearest whole number, halves to the even neighbour (12.5 -> 12, 13.5 -> 14, -0.5 -> 0).
double RoundHalfEven(double x);

// A decimal number as a user types it: optional sign, digits with an optional fraction,
// spaces around it allowed. No hex, no exponent, no separators, nothing trailing.
std::optional<double> ParseDecimal(std::string_view text);

// The number's low byte as two upper-case hex digits after rounding halves to even:
// 1 -> "01", 300 -> "2C", -1 -> "FF", 256 -> "00". Values beyond int64 give nothing.
std::optional<std::string> TwoDigitHex(double value);

// The number's low byte after rounding halves to even; nothing beyond int64.
std::optional<std::uint8_t> LowByte(double value);

// Shortest decimal form of a value in tenths, computed in single precision: 235 -> "23.5",
// 250 -> "25", -1 -> "-0.1", -32768 -> "-3276.8".
std::string TenthsText(std::int32_t tenths);

// Fixed-point text with `decimals` digits after the point and at least one before it.
std::string FixedText(double value, int decimals);
