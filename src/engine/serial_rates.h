// The rates a PC's serial port can be set to, each with the constant its system sets it by
// (termios' B9600; Windows takes the rate itself). The one table every program that sets a
// port's rate looks it up in: the serial transport, the window's port library (whose rate code
// is a row's index) and the simulator's own ports.
//
// Rates without a termios constant (43000, 56000) are set on Linux by their number through
// termios2 (terminal_rate.h); USB adapters and pseudo-terminals take them, and a port that does
// not is told by the rate it reports back. Windows takes any rate in its device control block.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#ifdef _WIN32
namespace kv31 {
using RateConstant = unsigned long; // DCB's BaudRate
} // namespace kv31
#define KV31_PC_RATE(n) {n, n}
#define KV31_PC_RATE_BY_NUMBER(n) {n, n}
#else
#include <termios.h>
namespace kv31 {
using RateConstant = speed_t;
// The constant of a rate set by its number. B0 stands for hanging up, which no row asks for.
inline constexpr RateConstant kRateByNumber = 0;
} // namespace kv31
#define KV31_PC_RATE(n) {n, B##n}
#define KV31_PC_RATE_BY_NUMBER(n) {n, kv31::kRateByNumber}
#endif

namespace kv31 {

struct PcRate {
    int rate;
    RateConstant constant;
};

// New rows go at the end: a row's index is a rate code of the window's port library.
inline constexpr PcRate kPcRates[] = {
    KV31_PC_RATE(50),    KV31_PC_RATE(75),    KV31_PC_RATE(110),    KV31_PC_RATE(134),    KV31_PC_RATE(150),
    KV31_PC_RATE(300),   KV31_PC_RATE(600),   KV31_PC_RATE(1200),   KV31_PC_RATE(1800),   KV31_PC_RATE(2400),
    KV31_PC_RATE(4800),  KV31_PC_RATE(9600),  KV31_PC_RATE(19200),  KV31_PC_RATE(38400),  KV31_PC_RATE(57600),
    KV31_PC_RATE(115200), KV31_PC_RATE(230400), KV31_PC_RATE(460800), KV31_PC_RATE(921600),
    KV31_PC_RATE_BY_NUMBER(43000), KV31_PC_RATE_BY_NUMBER(56000)};
#undef KV31_PC_RATE
#undef KV31_PC_RATE_BY_NUMBER

// The row of a rate, none for a rate a PC's port cannot be set to.
constexpr std::optional<std::size_t> PcRateIndex(int rate)
{
    for (std::size_t i = 0; i < std::size(kPcRates); ++i)
        if (kPcRates[i].rate == rate)
            return i;
    return std::nullopt;
}

// The system's constant of a rate, none for a rate a PC's port cannot be set to.
constexpr std::optional<RateConstant> RateConstantOf(int rate)
{
    const auto i = PcRateIndex(rate);
    return i ? std::optional<RateConstant>(kPcRates[*i].constant) : std::nullopt;
}

// Whether a port set to `asked` bits per second that reports `actual` runs at the rate asked. A
// port's clock divides down to the nearest rate it can make; within 2% (as Linux itself
// matches a reported rate to a rate asked) two ends still understand each other.
constexpr bool RateHeld(int asked, int actual)
{
    const long long gap = static_cast<long long>(actual) - asked;
    return asked > 0 && actual > 0 && (gap < 0 ? -gap : gap) * 50 <= asked;
}

// The rates among `wanted` a port of this machine can be set to, in their order, each once;
// zeros and rates without a row are left out. Given the module's rates (kModuleBaudRates), the
// rates a module can be reached at from here, as every list of rates offers them.
std::vector<int> SettableRates(std::span<const int> wanted);

} // namespace kv31
