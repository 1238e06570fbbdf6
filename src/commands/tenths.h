// Limit values in tenths, shared by the output limits and the input scaling limits: what a
// user types is rounded to a whole number and sent times ten; what comes back is shown in
// tenths.
#pragma once

#include "command_group.h"

#include <cstdint>
#include <optional>

// The register value for a typed limit, or nothing (after telling the user) when the text is
// not a number or its rounded value times ten does not fit a signed 16-bit register.
std::optional<std::uint16_t> LimitValue(const std::string& text, Messages& messages);

// A decoder showing the reply's signed value in tenths in `field` (through byte_to_Integer);
// a reply too short for it leaves the field as the read button left it.
ReplyCycle::Decoder TenthsDecoder(CommandContext m, const char* field);

// The reading rule for values in tenths: "错误" for the error mark, else the shortest decimal.
std::string ReadingText(std::int32_t tenths);
