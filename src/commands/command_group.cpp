/*
 * Formats one value as a space-prefixed two-digit hex byte.
 */
#include "command_group.h"

#include "numbers.h"

std::string HexByte(long long value)
{
    return " " + TwoDigitHex(static_cast<double>(value)).value_or("00");
}
