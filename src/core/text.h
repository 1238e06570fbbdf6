// Small text helpers every layer uses: trimming and lower case (ASCII, independent of the
// locale).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text without the given characters at either end.
std::string_view Trim(std::string_view text, std::string_view chars = " \t\r\n");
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
