// A port's line settings as a Win32 device control block (DCB) takes them. A template over the
// block, so the same code that fills the real DCB on Windows (serial_win32.cpp) is tested on
// every system with a struct of the DCB's fields.
#pragma once

#include "port_line.h"
#include "serial_rates.h"

namespace kv31::dcb {

// The values <windows.h> gives NOPARITY, ODDPARITY, EVENPARITY, ONESTOPBIT and TWOSTOPBITS
// (serial_win32.cpp checks that they agree).
inline constexpr unsigned char kNoParity = 0, kOddParity = 1, kEvenParity = 2;
inline constexpr unsigned char kOneStopBit = 0, kTwoStopBits = 2;

// Sets the block's rate, 8 data bits, parity and stop bits to `line`. Windows takes the rate as
// its number, any number (CBR_9600 is 9600): 43000 and 56000 as much as 9600. False, and the
// block left as it was, for a rate no PC port here is set to (no row of kPcRates).
template <class Dcb>
bool FillLine(Dcb& dcb, const PortLine& line)
{
    if (!PcRateIndex(line.rate))
        return false;
    dcb.BaudRate = static_cast<decltype(dcb.BaudRate)>(line.rate);
    dcb.ByteSize = 8;
    dcb.Parity = line.parity == PortParity::Odd ? kOddParity : line.parity == PortParity::Even ? kEvenParity : kNoParity;
    dcb.fParity = line.parity != PortParity::None;
    dcb.StopBits = line.stopBits == PortStopBits::Two ? kTwoStopBits : kOneStopBit;
    return true;
}

} // namespace kv31::dcb
