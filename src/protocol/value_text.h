// A register's raw value as a user reads it: rates as 9600, parity as none/odd/even, outputs as
// raw counts or in volts or milliamperes, limits and readings in their decimal form. kv31ctl's
// output and the traffic decoder both show values this way.
#pragma once

#include "module_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv31 {

enum class Unit { Raw, Volt, MilliAmp };
// "raw", "V" or "mA" (any case); nothing for anything else.
std::optional<Unit> ParseUnit(std::string_view text);
// The word ParseUnit takes for a unit: "raw", "V", "mA".
std::string_view UnitKey(Unit unit);

// The numbers a value is shown and typed as in one unit: from `min` to `max`, a register count
// being `scale` of them (a value shown is its raw value times `scale`). `suffix` is the unit
// shown with the number ("counts", "V", "°C"; empty for a plain number).
struct ShownRange {
    Unit unit = Unit::Raw;
    double min = 0, max = 0, scale = 1;
    std::string suffix;
};
// Each unit the value can be shown in: an output in counts (Unit::Raw), volts and
// milliamperes; any other number once, as Unit::Raw (the unit asked for does not change it),
// values in tenths as decimals. None for a value that is a choice or a key.
std::vector<ShownRange> ShownRanges(const RegisterEntry& p);

// The value as a user reads it; outputs in `unit`.
std::string FormatValue(const RegisterEntry& p, std::uint16_t raw, Unit unit = Unit::Raw);
// True when FormatValue gives a number (for JSON).
bool IsNumeric(const RegisterEntry& p, std::uint16_t raw);
// The value as a number in the unit a user reads it in (outputs in `unit`: counts, V or mA),
// for a gauge or a chart; nothing for a choice or a reading that reports an error.
std::optional<double> NumericValue(const RegisterEntry& p, std::uint16_t raw, Unit unit = Unit::Raw);

} // namespace kv31
