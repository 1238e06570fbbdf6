// Line-setting tables: baud rates, parity, data bits and stop bits with the codes of the
// serial port library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LineSetting {
    std::string Name;
    std::int16_t Code;
};

extern std::vector<LineSetting> BaudTable;
extern std::vector<LineSetting> ParityTable;
extern std::vector<LineSetting> DataBitsTable;
extern std::vector<LineSetting> StopBitsTable;
extern bool LineTablesReady;

// The tables are filled before main; kept for the callers that ask for them.
void InitLineTables();

// Library code of a rate, -1 when the rate has no row.
std::int32_t BaudCodeOf(std::int32_t rate);

// The rate of a library baud code, -1 for an unknown code.
std::int32_t RateOfBaudCode(std::int32_t code);
