// A serial line's settings (rate, parity, stop bits) as the module stores them, kv31ctl takes
// them and the simulator listens at them, with every conversion between their forms. The
// module's codes are the values of its parity and stop-bit registers; the window keeps the
// codes of its own port library where it uses them. A PC's port is set with the neutral
// PortLine (port_line.h), which these settings turn into.
#pragma once

#include "port_line.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv31 {

// The module's parity codes.
enum class Parity : std::uint16_t { None = 0, Odd = 1, Even = 2 };
// The module's stop-bit codes; a PC's port has no 1.5 stop bits.
enum class StopBits : std::uint16_t { One = 0, OneAndHalf = 1, Two = 2 };

// The stop bits a PC's port can set, as its lists offer them.
inline constexpr std::array<StopBits, 2> kPcStopBits = {StopBits::One, StopBits::Two};

// Names by code: parity none, odd, even; stop bits 1, 1.5, 2.
inline constexpr std::array<std::string_view, 3> kParityNames = {"none", "odd", "even"};
inline constexpr std::array<std::string_view, 3> kStopNames = {"1", "1.5", "2"};

// The module's baud code is the index of its rate; codes 0 and 1 have none.
inline constexpr std::array<int, 12> kModuleBaudRates = {0, 0, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr std::uint16_t kDefaultBaudCode = 5; // 9600
// The rate of a module baud code, 0 for a code without one.
int ModuleRateOfCode(std::uint16_t code);
// The module's code of a rate, none for a rate it cannot use.
std::optional<std::uint16_t> ModuleCodeOfRate(int rate);

struct LineSettings {
    int rate = 9600;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;

    bool operator==(const LineSettings&) const = default;
};

inline std::uint16_t CodeOf(Parity p)
{
    return static_cast<std::uint16_t>(p);
}
inline std::uint16_t CodeOf(StopBits s)
{
    return static_cast<std::uint16_t>(s);
}
std::optional<Parity> ParityOfCode(std::uint16_t code);
std::optional<StopBits> StopBitsOfCode(std::uint16_t code);
std::string_view NameOf(Parity p);
std::string_view NameOf(StopBits s);
// "none", "odd", "even" and "1", "1.5", "2" (as a user types them).
std::optional<Parity> ParseParity(std::string_view text);
std::optional<StopBits> ParseStopBits(std::string_view text);
// The number of stop bits a PC's port sets: 1 or 2; none for 1.5.
std::optional<int> StopBitCount(StopBits s);
// "9600 8N1", "19200 8E2": the settings as a terminal program writes them.
std::string ShortText(const LineSettings& line);

// A character on the line: start bit, 8 data bits, a parity bit or a second stop bit, stop bit.
// Every time on the line is reckoned with this most a character of the module's framings takes.
inline constexpr int kBitsPerChar = 11;

// How long `chars` characters take on a line at `rate` (rounded down to the nanosecond).
constexpr std::chrono::nanoseconds LineTime(int rate, std::int64_t chars = 1)
{
    return std::chrono::nanoseconds(chars * kBitsPerChar * 1'000'000'000LL / std::max(rate, 1));
}
// The same in whole microseconds and milliseconds (rounded down).
constexpr std::int64_t LineTimeUs(int rate, std::int64_t chars = 1)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(LineTime(rate, chars)).count();
}
constexpr std::int64_t LineTimeMs(int rate, std::int64_t chars = 1)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(LineTime(rate, chars)).count();
}
// The silence that ends a frame: 3.5 characters.
constexpr std::chrono::nanoseconds FrameGap(int rate)
{
    return LineTime(rate) * 7 / 2;
}

// The line the module's stored codes stand for; none for a code the module has not.
std::optional<LineSettings> LineOfModuleCodes(std::uint16_t baudCode, std::uint16_t parityCode, std::uint16_t stopCode);

// The settings a PC's port takes for these; none for 1.5 stop bits, which it has not.
std::optional<PortLine> PortLineOf(const LineSettings& line);
// A PC port's settings as the module's.
LineSettings LineSettingsOf(const PortLine& line);

} // namespace kv31
