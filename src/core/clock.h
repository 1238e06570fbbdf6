// Time as the layers read it: the window's millisecond tick counter (monotonic, read as a
// wrapping 32-bit value), and a monotonic millisecond clock for the blocking engine and tools.
#pragma once

#include <cstdint>
#include <functional>

using TickSource = std::function<std::uint32_t()>;

std::uint32_t SystemTickCount();

// Milliseconds of a monotonic clock (steady, never set back).
std::int64_t SteadyMs();

// Waits until `deadline` (milliseconds of `now`) in slices of at most `sliceMs`, so that the
// waiter can look at an interruption between them: `slice(ms)` waits up to ms for its event
// (0 at the deadline: a last look) and says whether the wait is over. True when a slice ended
// it, false once the deadline has passed.
bool WaitInSlices(std::int64_t deadline, int sliceMs, const std::function<bool(int ms)>& slice,
                  const std::function<std::int64_t()>& now = SteadyMs);
