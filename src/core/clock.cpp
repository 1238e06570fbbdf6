/*
 * Monotonic millisecond time and a sliced wait on it.
 */
#include "clock.h"

#include <algorithm>
#include <chrono>

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool WaitInSlices(std::int64_t deadline, int sliceMs, const std::function<bool(int ms)>& slice,
                  const std::function<std::int64_t()>& now)
{
    for (;;) {
        // Each slice gets the time left, capped at sliceMs and never below 0. With 250 ms left and
        // 100 ms slices it gets 100; past the deadline it gets 0.
        const std::int64_t ms = std::clamp<std::int64_t>(deadline - now(), 0, std::max(sliceMs, 0));
        if (slice(static_cast<int>(ms)))
            return true;
        if (now() >= deadline)
            return false;
    }
}

std::uint32_t SystemTickCount()
{
    return static_cast<std::uint32_t>(SteadyMs());
}
