// The rates a PC's serial port can be set to, each with the constant its system sets it by
// (termios' B9600; Windows takes the rate itself). The one table every program that sets a
// port's rate looks it up in: the serial transport, the window's port library (whose rate code
// is a row's index) and the simulator's own ports.
#pragma once

#include <cstddef>
#include <optional>

#ifdef _WIN32
namespace kv31 {
using RateConstant = unsigned long; // DCB's BaudRate
} // namespace kv31
#define KV31_PC_RATE(n) {n, n}
#else
#include <termios.h>
namespace kv31 {
using RateConstant = speed_t;
} // namespace kv31
#define KV31_PC_RATE(n) {n, B##n}
#endif

namespace kv31 {

struct PcRate {
    int rate;
    RateConstant constant;
};

inline constexpr PcRate kPcRates[] = {
    KV31_PC_RATE(50),    KV31_PC_RATE(75),    KV31_PC_RATE(110),    KV31_PC_RATE(134),    KV31_PC_RATE(150),
    KV31_PC_RATE(300),   KV31_PC_RATE(600),   KV31_PC_RATE(1200),   KV31_PC_RATE(1800),   KV31_PC_RATE(2400),
    KV31_PC_RATE(4800),  KV31_PC_RATE(9600),  KV31_PC_RATE(19200),  KV31_PC_RATE(38400),  KV31_PC_RATE(57600),
    KV31_PC_RATE(115200), KV31_PC_RATE(230400), KV31_PC_RATE(460800), KV31_PC_RATE(921600)};
#undef KV31_PC_RATE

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

// The rate a system constant stands for, 0 for one without a row.
constexpr int RateOfConstant(RateConstant constant)
{
    for (const PcRate& r : kPcRates)
        if (r.constant == constant)
            return r.rate;
    return 0;
}

} // namespace kv31
