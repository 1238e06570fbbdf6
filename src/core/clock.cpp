#include "clock.h"

#include <chrono>

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t SystemTickCount()
{
    return static_cast<std::uint32_t>(SteadyMs());
}
