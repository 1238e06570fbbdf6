/*
 * Filters rates to those with a kPcRates row, in order, without repeats: {9600, 0, 9600, 43000}
 * gives {9600, 43000}.
 */
#include "serial_rates.h"

#include <algorithm>

namespace kv31 {

std::vector<int> SettableRates(std::span<const int> wanted)
{
    std::vector<int> rates;
    for (int rate : wanted)
        if (PcRateIndex(rate) && std::find(rates.begin(), rates.end(), rate) == rates.end())
            rates.push_back(rate);
    return rates;
}

} // namespace kv31
