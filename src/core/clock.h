// Time as the layers read it: the window's millisecond tick counter (monotonic, read as a
// wrapping 32-bit value), and a monotonic millisecond clock for the blocking engine and tools.
#pragma once

#include <cstdint>
#include <functional>

using TickSource = std::function<std::uint32_t()>;

std::uint32_t SystemTickCount();

// Milliseconds of a monotonic clock (steady, never set back).
std::int64_t SteadyMs();
