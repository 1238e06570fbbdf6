// The module's registers by readable name, with their values in the units a user thinks in:
// rates as 9600, parity as none/odd/even, outputs as raw counts or volts/milliamperes, limits
// and readings in their decimal form. Values are range-checked before anything is sent, and
// a rate the PC cannot use is refused.
#pragma once

#include "kv31_protocol.h"
#include "module_map.h"
#include "value_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// A parameter is an entry of the module's register map (module_map.h); the names, ranges
// and codes are the ones the simulator checks writes against.
using Kind = kv31::ValueKind;
using Parameter = kv31::RegisterEntry;

// Every named register of the map, in the order dump and --help list them.
const std::vector<Parameter>& Parameters();
const Parameter* FindParameter(std::string_view name);

// Values are shown as the protocol room words them (value_text.h).
using kv31::FormatValue;
using kv31::IsNumeric;
using kv31::ParseUnit;
using kv31::Unit;

// The register value for a typed value, or nothing with the reason in `error`.
std::optional<std::uint16_t> ParseValue(const Parameter& p, std::string_view text, std::string& error);

} // namespace ctl
