/*
 * Turns typed values into register words for the module's named map entries and for raw
 * "reg:"/"in:" addresses. ParseValue trims the text, and ParseTrimmed refuses read-only entries,
 * sends raw registers to ParseRaw and sends named ones by their kind to a parser of that kind.
 * Each parser returns the 16-bit word, or nothing with a message in `error`. Parameters builds the
 * named subset of ModuleMap once, and FindParameter searches it. RawRegister builds an entry for
 * an unnamed address, and RangeText describes the accepted values in the units the parsers take.
 */
#include "parameters.h"

#include "app_settings.h"
#include "numbers.h"
#include "serial_rates.h"
#include "serial_transport.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace ctl {

using namespace kv31;

namespace {

// A whole number as a parameter's value is typed: spaces around it and a leading '+' allowed.
std::optional<long long> WholeNumber(std::string_view text)
{
    // Trimming comes first so that " +5 " loses its spaces before the sign is dropped.
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // The bounds are the full long long range, so callers do their own range check, as InRange and
    // ParseRaw do.
    return ::ParseWhole(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
}

// Rates both the module and the PC's port library can use: a module set to any other rate
// could not be reached again after its restart.
bool PcCanUse(int rate)
{
    return SerialTransport::RateSupported(rate);
}

// Joins the settable rates with single spaces, for the error messages of ParseBaud.
std::string UsableRates()
{
    std::string all;
    for (const int rate : SettableRates())
        all += (all.empty() ? "" : " ") + std::to_string(rate);
    return all;
}

// Digits after the point once trailing zeros are dropped: "1.50" has one, "0.25" two.
std::size_t Decimals(std::string_view text)
{
    // Trimming first keeps trailing spaces out of the count: "2.50 " gives the fraction "50", then
    // "5", so one decimal.
    text = Trim(text);
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos)
        return 0;
    std::string_view fraction = text.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.remove_suffix(1);
    return fraction.size();
}

} // namespace

std::vector<int> SettableRates()
{
    return kv31::SettableRates(kModuleBaudRates);
}

const std::vector<Parameter>& Parameters()
{
    // A function-local static is built once, on the first call, so the pointers FindParameter
    // hands out stay valid for the rest of the run.
    static const std::vector<Parameter> table = [] {
        std::vector<Parameter> named;
        for (const Parameter& p : ModuleMap())
            if (!p.name.empty())
                named.push_back(p);
        return named;
    }();
    return table;
}

const Parameter* FindParameter(std::string_view name)
{
    // Only the given name is lowered, and the search is linear: the first exact match wins, and
    // nullptr is returned when no name matches.
    const std::string wanted = Lower(name);
    for (const Parameter& p : Parameters())
        if (p.name == wanted)
            return &p;
    return nullptr;
}

namespace {

constexpr std::string_view kHoldingPrefix = "reg:", kInputPrefix = "in:";

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::optional<Parameter> RawRegister(std::string_view word, std::string& error)
{
    // The word is lowered before the prefix test, so "REG:" and "In:" are accepted as well.
    const std::string lower = Lower(Trim(word));
    const bool holding = StartsWith(lower, kHoldingPrefix);
    if (!holding && !StartsWith(lower, kInputPrefix))
        return std::nullopt;
    const std::string_view address = std::string_view(lower).substr(holding ? kHoldingPrefix.size() : kInputPrefix.size());
    // The same number forms the keys take: decimal or 0x-prefixed, one 16-bit word.
    const auto reg = ParseKeySetting(address);
    // The second test refuses spaces or tabs between the prefix and the number: "reg: 5" is an
    // error, not register 5.
    if (!reg || Trim(address, " \t") != address) {
        error = "\"" + std::string(word) + "\": the address of a register is a decimal or 0x-prefixed number from 0 to 65535 ("
            + std::string(holding ? kHoldingPrefix : kInputPrefix) + "0x01A4)";
        return std::nullopt;
    }
    Parameter p;
    // The name always holds the prefix's colon, which IsRawRegister relies on. It is rebuilt in
    // hex, so "reg:420" and "reg:0x1A4" name the same register.
    p.name = std::string(holding ? kHoldingPrefix : kInputPrefix) + Hex4(*reg);
    p.reg = *reg;
    p.readFunction = holding ? fn::kReadHolding : fn::kReadInput;
    // Only holding registers are writable, so ParseTrimmed refuses any value for an "in:" entry.
    p.writable = holding;
    p.kind = Kind::Unsigned;
    p.help = holding ? "holding register, raw" : "input register, raw (read only)";
    return p;
}

bool IsRawRegister(const Parameter& p)
{
    // The map's names have no colon.
    return p.name.find(':') != std::string::npos;
}

std::string RangeText(const Parameter& p)
{
    auto range = [](const std::string& lo, const std::string& hi) { return lo + ".." + hi; };
    // Tenths and readings are shown in decimal form. Baud, choice and key entries list their
    // codes, each with its choice name when one exists at that index. Unsigned and signed entries
    // fall through to the plain min..max.
    switch (p.kind) {
    case Kind::Tenths:
    case Kind::Reading: return range(TenthsText(p.min), TenthsText(p.max));
    case Kind::Output: return range(std::to_string(p.min), std::to_string(p.max)) + " (0..10V, 0..20mA)";
    case Kind::Baud:
    case Kind::Choice:
    case Kind::Key: {
        std::string all;
        for (std::size_t i = 0; i < p.codes.size(); ++i)
            all += (all.empty() ? "" : " ") + (i < p.choices.size() ? p.choices[i] + "=" : "") + std::to_string(p.codes[i]);
        return all;
    }
    case Kind::Unsigned:
    case Kind::Signed: break;
    }
    return range(std::to_string(p.min), std::to_string(p.max));
}

namespace {

// A raw register's word: decimal (negative as its two's complement) or 0x hexadecimal.
std::optional<std::uint16_t> ParseRaw(const Parameter& p, std::string_view text, std::string& error)
{
    // Decimal input from -32768 to 65535 is masked to a word: -1 gives 0xFFFF and -32768 gives
    // 0x8000. Hex is tried only when that fails.
    if (const auto v = WholeNumber(text); v && *v >= -32768 && *v <= 65535)
        return static_cast<std::uint16_t>(*v & 0xFFFF);
    if (Lower(text).rfind("0x", 0) == 0)
        if (const auto hex = ParseKeySetting(text))
            return *hex;
    error = p.name + ": \"" + std::string(text) + "\" is not a register value (0..65535, -32768..32767 or 0x0000..0xFFFF)";
    return std::nullopt;
}

// The raw value of a whole number in the register's range.
std::optional<std::uint16_t> InRange(const Parameter& p, long long v, const std::string& shown, std::string& error)
{
    // The entry's own range is checked before masking, so a signed entry's -5 is stored as 0xFFFB.
    if (v < p.min || v > p.max) {
        error = p.name + ": " + shown + " is outside " + std::to_string(p.min) + ".." + std::to_string(p.max);
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

std::optional<std::uint16_t> ParseWhole(const Parameter& p, std::string_view text, std::string& error)
{
    const auto v = WholeNumber(text);
    if (!v) {
        error = p.name + ": \"" + std::string(text) + "\" is not a whole number";
        return std::nullopt;
    }
    return InRange(p, *v, std::string(text), error);
}

std::optional<std::uint16_t> ParseTenths(const Parameter& p, std::string_view text, std::string& error)
{
    const std::string shown(text);
    const auto x = ParseDecimal(text);
    if (!x) {
        error = p.name + ": \"" + shown + "\" is not a number";
        return std::nullopt;
    }
    // The register holds tenths: a finer value would be rounded without a word.
    if (Decimals(text) > 1) {
        error = p.name + ": " + shown + " has more decimals than the register holds (one decimal at most)";
        return std::nullopt;
    }
    // Decimals has already capped the input at one decimal, so rounding here only absorbs
    // floating-point error: 12.3 * 10 may come out as 122.999…, which rounds to 123.
    const double tenths = RoundHalfEven(*x * 10);
    if (tenths < p.min || tenths > p.max) {
        error = p.name + ": " + shown + " is outside " + TenthsText(p.min) + ".." + TenthsText(p.max);
        return std::nullopt;
    }
    // Converting to long long before masking stores negative tenths as two's complement: -3276.8
    // becomes -32768, which is 0x8000.
    return static_cast<std::uint16_t>(static_cast<long long>(tenths) & 0xFFFF);
}

std::optional<std::uint16_t> ParseBaud(const Parameter& p, std::string_view text, std::string& error)
{
    const std::string shown(text);
    const auto v = WholeNumber(text);
    // The 1,000,000 cap keeps the cast to int from overflowing. A code also has to be one of this
    // entry's codes.
    const auto code = v && *v > 0 && *v <= 1'000'000 ? ModuleCodeOfRate(static_cast<int>(*v)) : std::nullopt;
    const bool ofTheModule = code && std::find(p.codes.begin(), p.codes.end(), *code) != p.codes.end();
    if (!ofTheModule) {
        error = p.name + ": \"" + shown + "\" is not a rate of the module (" + UsableRates() + ")";
        return std::nullopt;
    }
    // A rate can be a rate of the module and still be refused here when the PC's port cannot run
    // at it.
    if (!PcCanUse(static_cast<int>(*v))) {
        error = p.name + ": the PC cannot use " + shown + " baud, so the module would be out of reach after its restart (rates: "
            + UsableRates() + ")";
        return std::nullopt;
    }
    return *code;
}

std::optional<std::uint16_t> ParseChoice(const Parameter& p, std::string_view text, std::string& error)
{
    const std::string wanted = Lower(text);
    // Choices and codes are paired by index, bounded by the shorter list, and compared without
    // regard to case.
    for (std::size_t i = 0; i < p.choices.size() && i < p.codes.size(); ++i)
        if (Lower(p.choices[i]) == wanted)
            return p.codes[i];
    std::string all;
    for (const std::string& c : p.choices)
        all += (all.empty() ? "" : ", ") + c;
    error = p.name + ": \"" + std::string(text) + "\" is not one of " + all;
    return std::nullopt;
}

// "8000" raw; "5V", "5 V", "12.5mA" with a unit.
std::optional<std::uint16_t> ParseOutput(const Parameter& p, std::string_view text, std::string& error)
{
    const std::string shown(text);
    std::string number = shown;
    double fullScale = 0;
    const std::string lower = Lower(text);
    // "mA" is tested before "V". The length tests keep a bare "mA" or "V" from being read as a
    // unit with no number.
    if (lower.size() > 2 && lower.compare(lower.size() - 2, 2, "ma") == 0) {
        fullScale = 20;
        number = std::string(Trim(text.substr(0, text.size() - 2)));
    } else if (lower.size() > 1 && lower.back() == 'v') {
        fullScale = 10;
        number = std::string(Trim(text.substr(0, text.size() - 1)));
    }
    const auto x = ParseDecimal(number);
    if (!x) {
        error = p.name + ": \"" + shown + "\" is not a raw count or a value with V or mA";
        return std::nullopt;
    }
    if (fullScale > 0) {
        if (*x < 0 || *x > fullScale) {
            error = p.name + ": " + shown + " is outside 0.." + (fullScale == 10 ? "10V" : "20mA");
            return std::nullopt;
        }
        // A value with a unit is scaled to raw counts in proportion to kOutputFullScale over 10 V
        // or 20 mA. For example, 5V is half of kOutputFullScale. The result is then checked
        // against the entry's range.
        return InRange(p, static_cast<long long>(RoundHalfEven(*x * kOutputFullScale / fullScale)), shown, error);
    }
    // Without a unit the count must be whole: "8000.5" is refused rather than rounded.
    if (*x != RoundHalfEven(*x)) {
        error = p.name + ": a raw count is a whole number (or give a unit: V or mA)";
        return std::nullopt;
    }
    return InRange(p, static_cast<long long>(*x), shown, error);
}

std::optional<std::uint16_t> ParseTrimmed(const Parameter& p, std::string_view text, std::string& error)
{
    // The read-only test comes before any parsing, so a value for an input register is refused
    // whatever its form.
    if (!p.writable) {
        error = p.name + " is read only";
        return std::nullopt;
    }
    if (IsRawRegister(p))
        return ParseRaw(p, text, error);
    switch (p.kind) {
    case Kind::Unsigned:
    case Kind::Signed: return ParseWhole(p, text, error);
    case Kind::Tenths: return ParseTenths(p, text, error);
    case Kind::Baud: return ParseBaud(p, text, error);
    case Kind::Choice: return ParseChoice(p, text, error);
    case Kind::Output: return ParseOutput(p, text, error);
    // Readings and keys have no parser here, so they end in "cannot be set".
    case Kind::Reading:
    case Kind::Key: break;
    }
    error = p.name + " cannot be set";
    return std::nullopt;
}

} // namespace

std::optional<std::uint16_t> ParseValue(const Parameter& p, std::string_view text, std::string& error)
{
    // Every parser and message sees the value without its surrounding spaces.
    const std::string_view given = Trim(text);
    const std::optional<std::uint16_t> value = ParseTrimmed(p, given, error);
    // The message quotes a long value only in part.
    if (!value && given.size() > 40) {
        const std::string shown = Excerpt(given);
        for (auto at = error.find(given); at != std::string::npos; at = error.find(given, at + shown.size()))
            error.replace(at, given.size(), shown);
    }
    return value;
}

} // namespace ctl
