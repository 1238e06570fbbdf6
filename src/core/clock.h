// The millisecond tick counter: monotonic, read as a wrapping 32-bit value.
#pragma once

#include <cstdint>
#include <functional>

using TickSource = std::function<std::uint32_t()>;

std::uint32_t SystemTickCount();
