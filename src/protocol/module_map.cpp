/*
 * Builds the module's register table once and answers lookups on it. Build assembles the entries
 * through small factories that fill RegisterEntry's fields in declaration order. ModuleMap keeps
 * the result in a function-local static. Index, built on first use after it, maps each (read
 * function, register) pair to a pointer into that vector. RegisterAt and WritableAt look entries
 * up through the index, and TakesValue checks a raw value against an entry's codes or range
 * according to its kind.
 */
#include "module_map.h"

#include "text.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kv31 {

namespace {

constexpr int kInt16Min = -32768;
constexpr int kInt16Max = 32767;

template <typename T, std::size_t N>
std::vector<std::string> Names(const std::array<T, N>& table)
{
    // Copies each string_view into an owned string, since RegisterEntry keeps std::string choices.
    return {table.begin(), table.end()};
}
// kv31ctl's names of the conversion rates: the window's list in lower case, "off" for its first
// entry (关闭).
std::vector<std::string> RateNames()
{
    // Entry 0 is replaced by "off" and the loop starts at 1, so names stay aligned with rate codes
    // 0..8.
    std::vector<std::string> names = {"off"};
    for (std::size_t i = 1; i < kConversionRateNames.size(); ++i)
        names.push_back(Lower(kConversionRateNames[i]));
    return names;
}
template <std::size_t N>
std::vector<std::uint16_t> Codes(const std::array<std::uint8_t, N>& table)
{
    return {table.begin(), table.end()};
}
// Codes 0..n-1: choices stored as their position.
std::vector<std::uint16_t> Positions(std::size_t n)
{
    std::vector<std::uint16_t> codes;
    for (std::size_t i = 0; i < n; ++i)
        codes.push_back(static_cast<std::uint16_t>(i));
    return codes;
}

RegisterEntry Choice(std::string name, std::uint16_t reg, std::vector<std::string> choices, std::vector<std::uint16_t> codes,
                     std::string help, bool atRestart = false)
{
    // The range spans the lowest and highest code even when codes are not contiguous, e.g. analog
    // input types give 0x2A..0x42; TakesValue checks the codes list, not this range. codes must
    // not be empty, since both iterators are dereferenced.
    const auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
    // Fields in order: name, register, read function 03, writable, atRestart, kind, min, max,
    // choices, codes, an empty unit, help.
    RegisterEntry e{std::move(name), reg, fn::kReadHolding, true, atRestart, ValueKind::Choice, *lo, *hi, std::move(choices),
                    std::move(codes), "", std::move(help)};
    return e;
}

RegisterEntry Number(std::string name, std::uint16_t reg, ValueKind kind, int min, int max, std::string unit, std::string help)
{
    return {std::move(name), reg, fn::kReadHolding, true, false, kind, min, max, {}, {}, std::move(unit), std::move(help)};
}

RegisterEntry ReadOnly(std::string name, std::uint8_t function, std::uint16_t reg, ValueKind kind, std::string unit, std::string help)
{
    // Readings are signed, so their range is the int16 span; other read-only kinds get 0..65535.
    // These entries are not writable, so TakesValue refuses them regardless of range.
    const bool isSigned = kind == ValueKind::Reading;
    return {std::move(name), reg, function, false, false, kind, isSigned ? kInt16Min : 0, isSigned ? kInt16Max : 65535, {}, {},
            std::move(unit), std::move(help)};
}

RegisterEntry Baud()
{
    // min and max start at 0 and are set from the codes gathered below.
    RegisterEntry e{"baud", kRegBaudCode, fn::kReadHolding, true, true, ValueKind::Baud, 0, 0, {}, {}, "baud", "the module's rate"};
    for (std::size_t code = 0; code < kModuleBaudRates.size(); ++code)
        if (kModuleBaudRates[code] > 0) {
            e.choices.push_back(std::to_string(kModuleBaudRates[code]));
            e.codes.push_back(static_cast<std::uint16_t>(code));
        }
    e.min = e.codes.front();
    e.max = e.codes.back();
    return e;
}

RegisterEntry Key(std::uint16_t reg, std::uint16_t key, std::string help)
{
    // The empty name marks a command register; min, max and the single code are all the key, so
    // TakesValue accepts only that value.
    return {"", reg, fn::kReadHolding, true, false, ValueKind::Key, key, key, {}, {key}, "", std::move(help)};
}

std::uint16_t At(std::uint16_t base, int channel)
{
    // channel is 0-based and unchecked; e.g. output 2's value register is 0x01A4 + 1 = 0x01A5.
    return static_cast<std::uint16_t>(base + channel);
}

std::vector<RegisterEntry> Build()
{
    std::vector<RegisterEntry> v;
    RegisterEntry station = Number("station", kRegStationAddress, ValueKind::Unsigned, kStationMin, kStationMax, "", "station address");
    // Number always sets atRestart false, so the station entry is marked here as taking effect at
    // restart.
    station.atRestart = true;
    v.push_back(std::move(station));
    v.push_back(Baud());
    v.push_back(Choice("parity", kRegParityCode, Names(kParityNames), Positions(kParityNames.size()), "parity", true));
    v.push_back(Choice("stop", kRegStopCode, Names(kStopNames), Positions(kStopNames.size()), "stop bits", true));
    // back() is the stop entry just pushed.
    v.back().unit = "bits";
    v.push_back(ReadOnly("id", fn::kReadHolding, kRegId, ValueKind::Unsigned, "", "module ID"));
    v.push_back(ReadOnly("temperature", fn::kReadHolding, kRegTemperature, ValueKind::Reading, "°C", "module temperature"));

    std::vector<std::string> sources = {"set"};
    for (int c = 1; c <= kInputChannels; ++c)
        sources.push_back("ch" + std::to_string(c));
    for (int c = 0; c < kOutputChannels; ++c) {
        const std::string n = std::to_string(c + 1);
        v.push_back(Number("output" + n, At(kRegOutputValue, c), ValueKind::Output, 0, kOutputFullScale, "counts",
                           "value of output " + n));
        v.push_back(Number("power-on" + n, At(kRegPowerOnValue, c), ValueKind::Output, 0, kOutputFullScale, "counts",
                           "power-on value of output " + n));
        v.push_back(Number("calibration" + n, At(kRegCalibration, c), ValueKind::Signed, -128, 127, "",
                           "full-scale calibration of output " + n));
        // Nine names ("set", "ch1".."ch8") line up with codes 0..kOutputSourceMax.
        v.push_back(Choice("source" + n, At(kRegOutputSource, c), sources, Positions(kOutputSourceMax + 1u),
                           "input source of output " + n));
        v.push_back(Number("out-upper" + n, At(kRegOutputUpper, c), ValueKind::Tenths, kInt16Min, kInt16Max, "",
                           "upper limit of output " + n));
        v.push_back(Number("out-lower" + n, At(kRegOutputLower, c), ValueKind::Tenths, kInt16Min, kInt16Max, "",
                           "lower limit of output " + n));
    }

    v.push_back(Choice("sensor-type", kRegSensorType, Names(kSensorTypeNames), Codes(kSensorTypeCodes),
                       "sensor type"));
    const std::vector<std::string> rates = RateNames();
    const std::vector<std::string> displays = {"ad", "physical"};
    for (int c = 0; c < kInputChannels; ++c) {
        const std::string n = std::to_string(c + 1);
        v.push_back(ReadOnly("value" + n, fn::kReadHolding, At(kRegChannelValue, c), ValueKind::Reading, "",
                             "physical value of input " + n));
        v.push_back(ReadOnly("raw" + n, fn::kReadHolding, At(kRegRawReading, c), ValueKind::Unsigned, "counts",
                             "raw reading of input " + n + ", protocol 1"));
        // Same register number as raw, but read with function 04, so the index keeps both under
        // different keys.
        v.push_back(ReadOnly("raw-input" + n, fn::kReadInput, At(kRegRawReading, c), ValueKind::Unsigned, "counts",
                             "raw reading of input " + n + ", protocol 2"));
        v.push_back(ReadOnly("raw-zoltex" + n, fn::kReadHolding, At(kRegZoltexReading, c), ValueKind::Unsigned, "counts",
                             "raw reading of input " + n + ", ZOLTEX protocol"));
        v.push_back(Choice("input-type" + n, At(kRegInputType, c), Names(kAnalogTypeNames), Codes(kAnalogTypeCodes),
                           "input type of input " + n));
        v.push_back(Number("upper" + n, At(kRegUpperLimit, c), ValueKind::Tenths, kInt16Min, kInt16Max, "",
                           "upper limit of input " + n + "'s physical value"));
        v.push_back(Number("lower" + n, At(kRegLowerLimit, c), ValueKind::Tenths, kInt16Min, kInt16Max, "",
                           "lower limit of input " + n + "'s physical value"));
        // Codes 0..8 match the names from RateNames, with 0 as "off".
        v.push_back(Choice("rate" + n, At(kRegConversionRate, c), rates, Positions(kConversionRateNames.size()),
                           "conversion rate of input " + n));
        v.push_back(Choice("display" + n, At(kRegDisplayMode, c), displays, Positions(kDisplayModeNames.size()),
                           "display mode of input " + n));
    }

    v.push_back(Key(kRegRestart, kRestartKey, "restart: the module restarts when the restart key is written"));
    v.push_back(Key(kRegReset, kResetKey, "reset: 9600 8N1 at station 1 when the reset key is written soon after a start"));
    return v;
}

using Address = std::pair<std::uint8_t, std::uint16_t>; // read function, register

const std::map<Address, const RegisterEntry*>& Index()
{
    // The pointers refer into ModuleMap's static vector, which is never modified, so they stay
    // valid. On a duplicate (function, register) pair, emplace keeps the first entry.
    static const std::map<Address, const RegisterEntry*> index = [] {
        std::map<Address, const RegisterEntry*> m;
        for (const RegisterEntry& e : ModuleMap())
            m.emplace(Address{e.readFunction, e.reg}, &e);
        return m;
    }();
    return index;
}

} // namespace

const std::vector<RegisterEntry>& ModuleMap()
{
    static const std::vector<RegisterEntry> map = Build();
    return map;
}

const RegisterEntry* RegisterAt(std::uint8_t function, std::uint16_t reg)
{
    const auto it = Index().find(Address{function, reg});
    // Both calls return the same static map, so comparing against its end() is valid.
    return it == Index().end() ? nullptr : it->second;
}

const RegisterEntry* WritableAt(std::uint16_t reg)
{
    // Only entries read with 03 are looked up, so an entry reached only through 04 is never
    // returned as writable.
    const RegisterEntry* e = RegisterAt(fn::kReadHolding, reg);
    return e && e->writable ? e : nullptr;
}

bool TakesValue(const RegisterEntry& entry, std::uint16_t raw)
{
    if (!entry.writable)
        return false;
    switch (entry.kind) {
    case ValueKind::Baud:
    case ValueKind::Choice:
    case ValueKind::Key:
        // Membership in codes; e.g. baud code 1 is refused because Baud left it out, and a Key
        // register takes only its key.
        return std::find(entry.codes.begin(), entry.codes.end(), raw) != entry.codes.end();
    case ValueKind::Signed:
    case ValueKind::Tenths:
    case ValueKind::Reading: {
        // The raw word is read as two's complement before comparing; e.g. 0xFF80 becomes -128,
        // inside calibration's -128..127.
        const int v = static_cast<std::int16_t>(raw);
        return v >= entry.min && v <= entry.max;
    }
    case ValueKind::Unsigned:
    case ValueKind::Output:
        // Unsigned compare; e.g. 16001 is refused for an output whose max is kOutputFullScale
        // (16000).
        return raw >= entry.min && raw <= entry.max;
    }
    // Reached only for a kind value outside the enumerators.
    return false;
}

} // namespace kv31
