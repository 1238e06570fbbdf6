// The module's registers by readable name, with their values in the units a user thinks in:
// rates as 9600, parity as none/odd/even, outputs as raw counts or volts/milliamperes, limits
// and readings in their decimal form. Values are range-checked before anything is sent.
#pragma once

#include "kv31_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

enum class Kind {
    Unsigned,   // a whole number in [min, max]
    Signed,     // a signed whole number in [min, max], two's complement
    Tenths,     // a decimal number stored times ten, signed
    Reading,    // tenths, read only, with the error mark
    Baud,       // a rate of the module's baud table
    Choice,     // one of `choices`, stored as the matching code
    Output,     // 0..16000 raw, or volts (0..10 V) or milliamperes (0..20 mA)
};

struct Parameter {
    std::string name;
    std::uint16_t reg = 0;
    std::uint8_t readFunction = kv31::fn::kReadHolding;
    bool writable = true;
    Kind kind = Kind::Unsigned;
    int min = 0, max = 65535;
    std::vector<std::string> choices; // Choice: the names, in code order unless codes given
    std::vector<std::uint16_t> codes;
    std::string help;
};

// Every parameter, in the order dump and --help list them.
const std::vector<Parameter>& Parameters();
const Parameter* FindParameter(std::string_view name);

enum class Unit { Raw, Volt, MilliAmp };
std::optional<Unit> ParseUnit(std::string_view text);

// The register value for a typed value, or nothing with the reason in `error`.
std::optional<std::uint16_t> ParseValue(const Parameter& p, std::string_view text, std::string& error);
// The value as a user reads it; outputs in `unit`.
std::string FormatValue(const Parameter& p, std::uint16_t raw, Unit unit = Unit::Raw);
// True when FormatValue gives a number (for JSON).
bool IsNumeric(const Parameter& p, std::uint16_t raw);

} // namespace ctl
