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

// A register by its address, for what the map does not name: "reg:ADDR" a holding register
// (read with 03, written with 06), "in:ADDR" an input register (read with 04); ADDR decimal or
// 0x hexadecimal, 0..65535. Its value is the raw word, shown in decimal. Nothing for a word of
// another form, with the reason in `error` when the word has the prefix but a bad address.
std::optional<Parameter> RawRegister(std::string_view word, std::string& error);
bool IsRawRegister(const Parameter& p);

// The rates both the module (its baud codes) and this machine's ports (the serial transport's
// table) can be set to, slowest first: the rates a line to the module can run at.
std::vector<int> SettableRates();

// The values a name takes as names lists them: "1..254", "-3276.8..3276.7", "none=0 odd=1
// even=2"; a read-only name's readings ("0..65535").
std::string RangeText(const Parameter& p);

// Values are shown as the protocol room words them (value_text.h).
using kv31::FormatValue;
using kv31::IsNumeric;
using kv31::ParseUnit;
using kv31::Unit;

// The register value for a typed value, or nothing with the reason in `error`. A raw register
// takes 0..65535, -32768..32767 (stored as its two's complement) or 0x0000..0xFFFF.
std::optional<std::uint16_t> ParseValue(const Parameter& p, std::string_view text, std::string& error);

} // namespace ctl
