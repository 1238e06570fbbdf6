// Small text helpers every layer uses: trimming and lower case (ASCII, independent of the
// locale).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text without the given characters at either end.
std::string_view Trim(std::string_view text, std::string_view chars = " \t\r\n");
// The pieces of the text between separators, empty ones included: "a,,b" has three pieces,
// "a," two, and an empty text none. A parser of a list of values refuses an empty piece as it
// refuses any other piece that is not a value. An empty separator leaves the text whole.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);
// The value's lowest `digits` hexadecimal digits, upper case, with leading zeros: (0x2B, 2) ->
// "2B", (1, 4) -> "0001", (0x1FF, 2) -> "FF".
std::string HexDigits(unsigned value, int digits);
// A whole number written in `base` (10 or 16, no prefix): digits with an optional leading '-',
// nothing else (no spaces, no '+'); "010" is ten in base 10. Nothing when it lies outside
// min..max.
std::optional<long long> ParseWhole(std::string_view text, long long min, long long max, int base = 10);
// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigit(char c);
// A 16-bit word as four hexadecimal digits: "0x01A4".
std::string Hex4(std::uint16_t v);
// ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string Lower(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view text);
// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);
// A piece of someone's input as a message may quote it: the text itself when it has at most
// `max` bytes, else its first bytes (never half a UTF-8 character) and "...". Messages quote
// input through it so that no input makes them long.
std::string Excerpt(std::string_view text, std::size_t max = 40);
