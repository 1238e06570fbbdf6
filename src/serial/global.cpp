/*
 * Builds the baud table and converts both ways between a rate in bits per second and its library
 * code, which is the rate's row in the table.
 */
#include "global.h"

#include <charconv>

namespace {
// Codes follow the row order from 0. For example "50" is 0 and "9600" is 12.
std::vector<LineSetting> MakeBaudTable()
{
    static const char* const kRates[] = {"50", "75", "110", "134", "150", "300", "600", "1200", "1800", "2400",
                                         "4800", "7200", "9600", "19200", "38400", "57600", "115200", "230400",
                                         "460800", "921600"};
    std::vector<LineSetting> table;
    std::int16_t code = 0;
    for (const char* rate : kRates)
        table.push_back({rate, code++});
    return table;
}

std::int32_t NumberOf(const std::string& name)
{
    std::int32_t value = 0;
    // The from_chars result is ignored, which relies on every name being all digits.
    std::from_chars(name.data(), name.data() + name.size(), value);
    return value;
}
} // namespace

const std::vector<LineSetting> BaudTable = MakeBaudTable();

// A linear search by value: 9600 gives 12 and 9601, having no row, gives -1.
std::int32_t BaudCodeOf(std::int32_t rate)
{
    for (const LineSetting& row : BaudTable)
        if (NumberOf(row.Name) == rate)
            return row.Code;
    return -1;
}

std::int32_t RateOfBaudCode(std::int32_t code)
{
    for (const LineSetting& row : BaudTable)
        if (row.Code == code)
            return NumberOf(row.Name);
    return -1;
}
