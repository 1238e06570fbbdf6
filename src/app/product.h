// The window's own fixed texts and lists, each written once.
#pragma once

#include "messages.h" // the product's name

namespace kv31 {

// Rates the PC side offers (Combt), in the order of the list.
inline constexpr const char* kToolRates[] = {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000", "57600", "115200"};

} // namespace kv31
