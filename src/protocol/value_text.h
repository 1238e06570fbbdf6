// A register's raw value as a user reads it: rates as 9600, parity as none/odd/even, outputs as
// raw counts or in volts or milliamperes, limits and readings in their decimal form. kv31ctl's
// output and the traffic decoder both show values this way.
#pragma once

#include "module_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv31 {

enum class Unit { Raw, Volt, MilliAmp };
// "raw", "V" or "mA" (any case); nothing for anything else.
std::optional<Unit> ParseUnit(std::string_view text);

// The value as a user reads it; outputs in `unit`.
std::string FormatValue(const RegisterEntry& p, std::uint16_t raw, Unit unit = Unit::Raw);
// True when FormatValue gives a number (for JSON).
bool IsNumeric(const RegisterEntry& p, std::uint16_t raw);
// The value as a number in the unit a user reads it in (outputs in `unit`: counts, V or mA),
// for a gauge or a chart; nothing for a choice or a reading that reports an error.
std::optional<double> NumericValue(const RegisterEntry& p, std::uint16_t raw, Unit unit = Unit::Raw);

} // namespace kv31
