/*
 * Turns a register's raw 16-bit word into what a user reads, by the entry's kind. ParseUnit and
 * UnitKey map between unit words and Unit. ShownRanges gives each unit's span and step.
 * FormatValue gives text and NumericValue a number. IsNumeric formats a value and parses the text
 * back.
 */
#include "value_text.h"

#include "numbers.h"
#include "text.h"

namespace kv31 {

std::optional<Unit> ParseUnit(std::string_view text)
{
    // Trimmed and lowered first, so " MA" and "mA" both give MilliAmp, and each word UnitKey
    // returns comes back to its own unit here.
    const std::string u = Lower(Trim(text));
    if (u == "raw")
        return Unit::Raw;
    if (u == "v")
        return Unit::Volt;
    if (u == "ma")
        return Unit::MilliAmp;
    return std::nullopt;
}

std::string_view UnitKey(Unit unit)
{
    switch (unit) {
    case Unit::Volt: return "V";
    case Unit::MilliAmp: return "mA";
    case Unit::Raw: break;
    }
    // Raw, and any value outside the enum, falls through to "raw".
    return "raw";
}

std::vector<ShownRange> ShownRanges(const RegisterEntry& p)
{
    // Divisions, not multiplications by a scale: 32767 / 10.0 is the double nearest 3276.7.
    auto scaled = [&p](Unit unit, double perCount, double divisor, std::string suffix) {
        return ShownRange{unit, p.min / divisor, p.max / divisor, perCount, std::move(suffix)};
    };
    switch (p.kind) {
    case ValueKind::Output: {
        // Counts per volt: dividing min and max by it gives volts, and its inverse is what one
        // count is worth in volts.
        const double volts = kOutputFullScale / static_cast<double>(kOutputFullScaleVolts);
        const double milliAmps = kOutputFullScale / static_cast<double>(kOutputFullScaleMilliAmps);
        return {scaled(Unit::Raw, 1, 1, p.unit), scaled(Unit::Volt, 1 / volts, volts, "V"), scaled(Unit::MilliAmp, 1 / milliAmps, milliAmps, "mA")};
    }
    case ValueKind::Tenths:
    // A count is 0.1 of the shown number and the bounds are divided by 10, so a max of 32767 shows
    // as 3276.7.
    case ValueKind::Reading: return {scaled(Unit::Raw, 0.1, 10, p.unit)};
    case ValueKind::Unsigned:
    case ValueKind::Signed: return {scaled(Unit::Raw, 1, 1, p.unit)};
    case ValueKind::Baud:
    case ValueKind::Choice:
    // Baud, choice and key fall out to an empty list, so no numeric range is offered for them.
    case ValueKind::Key: break;
    }
    return {};
}

std::string FormatValue(const RegisterEntry& p, std::uint16_t raw, Unit unit)
{
    // Signed kinds read the word as two's complement: 0xFFF6 becomes -10, which TenthsText shows
    // in its decimal form.
    const auto sv = static_cast<std::int16_t>(raw);
    switch (p.kind) {
    case ValueKind::Unsigned:
    case ValueKind::Key: return std::to_string(raw);
    case ValueKind::Signed: return std::to_string(sv);
    case ValueKind::Tenths: return TenthsText(sv);
    // The error code is tested before any scaling, so it never shows as a number.
    case ValueKind::Reading: return sv == kReadingError ? "error" : TenthsText(sv);
    case ValueKind::Baud: {
        const int rate = ModuleRateOfCode(raw);
        // A code with no rate gives 0 or less from ModuleRateOfCode and shows as
        // unsupported(code).
        return rate > 0 ? std::to_string(rate) : "unsupported(" + std::to_string(raw) + ")";
    }
    case ValueKind::Choice:
        // Choices and codes are paired by index and searched only up to the shorter list, and a
        // code not found shows as unknown(code).
        for (std::size_t i = 0; i < p.choices.size() && i < p.codes.size(); ++i)
            if (p.codes[i] == raw)
                return p.choices[i];
        return "unknown(" + std::to_string(raw) + ")";
    case ValueKind::Output:
        // One count is 0.625 mV or 1.25 uA: four decimals tell every count apart, so a value
        // shown and typed back is the same count.
        if (unit == Unit::Volt)
            return FixedText(raw * static_cast<double>(kOutputFullScaleVolts) / kOutputFullScale, 4) + "V";
        if (unit == Unit::MilliAmp)
            return FixedText(raw * static_cast<double>(kOutputFullScaleMilliAmps) / kOutputFullScale, 4) + "mA";
        return std::to_string(raw);
    }
    return std::to_string(raw);
}

std::optional<double> NumericValue(const RegisterEntry& p, std::uint16_t raw, Unit unit)
{
    const auto sv = static_cast<std::int16_t>(raw);
    switch (p.kind) {
    case ValueKind::Unsigned:
    case ValueKind::Key: return raw;
    case ValueKind::Signed: return sv;
    case ValueKind::Tenths: return sv / 10.0;
    // An error reading gives nothing rather than a number, so a gauge or chart has no value for
    // it.
    case ValueKind::Reading: return sv == kReadingError ? std::nullopt : std::optional<double>(sv / 10.0);
    case ValueKind::Baud: {
        const int rate = ModuleRateOfCode(raw);
        return rate > 0 ? std::optional<double>(rate) : std::nullopt;
    }
    case ValueKind::Choice: return std::nullopt;
    case ValueKind::Output:
        if (unit == Unit::Volt)
            return raw * 10.0 / kOutputFullScale;
        if (unit == Unit::MilliAmp)
            return raw * 20.0 / kOutputFullScale;
        return raw;
    }
    return std::nullopt;
}

bool IsNumeric(const RegisterEntry& p, std::uint16_t raw)
{
    // Formats in raw units and parses that text, so error, unsupported(...) and unknown(...) are
    // not numeric; a choice is excluded even when its label parses.
    const std::string text = FormatValue(p, raw, Unit::Raw);
    return ParseDecimal(text).has_value() && p.kind != ValueKind::Choice;
}

} // namespace kv31
