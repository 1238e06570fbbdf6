/*
 * Converts a serial line's settings between the module's register codes, typed text, display text
 * and a PC port's PortLine. Each module code is an index: the baud code indexes kModuleBaudRates,
 * and the parity and stop codes index kParityNames and kStopNames. So each lookup is a bounds
 * check followed by a cast. LineOfModuleCodes combines the three checks, and PortLineOf and
 * LineSettingsOf cross to and from PortLine.
 */
#include "line_settings.h"

namespace kv31 {

int ModuleRateOfCode(std::uint16_t code)
{
    // Codes 0 and 1 hold 0 in the table, so they give 0 just like an out-of-range code; e.g. code
    // 5 gives 9600, code 12 gives 0.
    return code < kModuleBaudRates.size() ? kModuleBaudRates[code] : 0;
}

std::optional<std::uint16_t> ModuleCodeOfRate(int rate)
{
    // Refusing non-positive rates first keeps a rate of 0 from matching the empty entries at codes
    // 0 and 1.
    if (rate <= 0)
        return std::nullopt;
    for (std::size_t i = 0; i < kModuleBaudRates.size(); ++i)
        if (kModuleBaudRates[i] == rate)
            return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

std::optional<Parity> ParityOfCode(std::uint16_t code)
{
    return code < kParityNames.size() ? std::optional<Parity>(static_cast<Parity>(code)) : std::nullopt;
}

std::optional<StopBits> StopBitsOfCode(std::uint16_t code)
{
    return code < kStopNames.size() ? std::optional<StopBits>(static_cast<StopBits>(code)) : std::nullopt;
}

std::string_view NameOf(Parity p)
{
    // The modulo keeps any enum value inside the table, so a value cast from code 4 would still
    // name index 1, "odd".
    return kParityNames[CodeOf(p) % kParityNames.size()];
}

std::string_view NameOf(StopBits s)
{
    return kStopNames[CodeOf(s) % kStopNames.size()];
}

std::optional<Parity> ParseParity(std::string_view text)
{
    for (std::size_t i = 0; i < kParityNames.size(); ++i)
        if (kParityNames[i] == text)
            return static_cast<Parity>(i);
    return std::nullopt;
}

std::optional<StopBits> ParseStopBits(std::string_view text)
{
    for (std::size_t i = 0; i < kStopNames.size(); ++i)
        if (kStopNames[i] == text)
            return static_cast<StopBits>(i);
    return std::nullopt;
}

std::optional<int> StopBitCount(StopBits s)
{
    switch (s) {
    case StopBits::One: return 1;
    case StopBits::Two: return 2;
    case StopBits::OneAndHalf: break;
    }
    return std::nullopt;
}

std::string ShortText(const LineSettings& line)
{
    // The parity code indexes "NOE" for the letter; e.g. 19200, Even, Two gives "19200 8E2".
    return std::to_string(line.rate) + " 8" + "NOE"[CodeOf(line.parity) % 3] + std::string(NameOf(line.stopBits));
}

std::optional<LineSettings> LineOfModuleCodes(std::uint16_t baudCode, std::uint16_t parityCode, std::uint16_t stopCode)
{
    const int rate = ModuleRateOfCode(baudCode);
    const auto parity = ParityOfCode(parityCode);
    const auto stop = StopBitsOfCode(stopCode);
    // One bad code refuses the whole line, e.g. baud code 1, whose rate is 0.
    if (rate <= 0 || !parity || !stop)
        return std::nullopt;
    return LineSettings{rate, *parity, *stop};
}

std::optional<PortLine> PortLineOf(const LineSettings& line)
{
    if (line.stopBits == StopBits::OneAndHalf)
        return std::nullopt;
    // Any parity other than Odd or Even becomes None.
    const PortParity parity = line.parity == Parity::Odd ? PortParity::Odd : line.parity == Parity::Even ? PortParity::Even : PortParity::None;
    return PortLine{line.rate, parity, line.stopBits == StopBits::Two ? PortStopBits::Two : PortStopBits::One};
}

LineSettings LineSettingsOf(const PortLine& line)
{
    const Parity parity = line.parity == PortParity::Odd ? Parity::Odd : line.parity == PortParity::Even ? Parity::Even : Parity::None;
    return LineSettings{line.rate, parity, line.stopBits == PortStopBits::Two ? StopBits::Two : StopBits::One};
}

} // namespace kv31
