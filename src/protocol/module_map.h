// Every register of the KV31-P, once: its name, how it is read, whether it can be written,
// when a write takes effect, how its value is stored and which raw values the module takes.
// kv31ctl's names and the simulator's checks are both read from this one table.
#pragma once

#include "kv31_protocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv31 {

enum class ValueKind {
    Unsigned,   // a whole number in [min, max]
    Signed,     // a signed whole number in [min, max], two's complement
    Tenths,     // a decimal number stored times ten, signed, in [min, max] tenths
    Reading,    // tenths, read only, kReadingError marks a failed reading
    Baud,       // a code of the module's baud table (`codes`, named by their rates)
    Choice,     // one of `choices`, stored as the matching entry of `codes`
    Output,     // counts in [min, max]; kOutputFullScale counts are 10 V or 20 mA
    Key,        // a command register: only the value in `codes` is taken
};

struct RegisterEntry {
    std::string name;                   // kv31ctl's name; empty for a command register
    std::uint16_t reg = 0;
    std::uint8_t readFunction = fn::kReadHolding;
    bool writable = true;
    bool atRestart = false;             // stored at once, in force from the next restart
    ValueKind kind = ValueKind::Unsigned;
    int min = 0, max = 65535;           // raw values taken; signed for Signed, Tenths, Reading
    std::vector<std::string> choices;   // Baud, Choice: the names, one per code
    std::vector<std::uint16_t> codes;   // Baud, Choice, Key: the raw values taken
    std::string unit;
    std::string help;                   // what it is, in a few words; a command register: what it does
};

// The registers in the order kv31ctl lists them, the command registers last.
const std::vector<RegisterEntry>& ModuleMap();

// The entry read with `function` (03 or 04) at `reg`, or nullptr when the module has none.
const RegisterEntry* RegisterAt(std::uint8_t function, std::uint16_t reg);

// The writable holding register at `reg`, or nullptr.
const RegisterEntry* WritableAt(std::uint16_t reg);

// True when `raw` is a value the register takes (its range or its codes); false for a
// register that is not writable.
bool TakesValue(const RegisterEntry& entry, std::uint16_t raw);

} // namespace kv31
