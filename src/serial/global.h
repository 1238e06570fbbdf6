// The PC's line-setting table of the port library: baud rates with their library codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LineSetting {
    std::string Name;
    std::int16_t Code;
};

// Filled before main and never written afterwards.
extern const std::vector<LineSetting> BaudTable;

// Library code of a rate, -1 when the rate has no row.
std::int32_t BaudCodeOf(std::int32_t rate);

// The rate of a library baud code, -1 for an unknown code.
std::int32_t RateOfBaudCode(std::int32_t code);
