// The serial port library: numbered ports and the sio_ routines that the port object calls,
// with its rate codes and mode words and what line settings they stand for.
// A routine succeeds when it returns 0 (sio_read and sio_write return a byte count);
// failures are negative. Implementations: DeviceSio over real devices and gateways, fakes in
// tests.
#pragma once

#include "port_line.h"
#include "serial_rates.h"

#include <cstdint>
#include <optional>

enum SioResult : int {
    SIO_OK = 0,
    SIO_BADPORT = -1,    // no device behind the number, or the port is not open
    SIO_OPENFAIL = -2,   // the device exists but does not open (in use, no permission)
    SIO_BADPARM = -7,    // a code the library does not know
    SIO_WRITEFAIL = -8,
    SIO_READFAIL = -9,   // the device went away while open
    SIO_ABORTWRITE = -11,
};

// Parts of the mode word and the flow word.
namespace SioMode {
inline constexpr int BIT_5 = 0, BIT_6 = 1, BIT_7 = 2, BIT_8 = 3, DATA_MASK = 3;
inline constexpr int STOP_1 = 0, STOP_2 = 4, STOP_MASK = 4;
inline constexpr int P_NONE = 0, P_ODD = 8, P_EVEN = 24, P_MRK = 40, P_SPC = 56, PARITY_MASK = 56;
inline constexpr int CTS_RTS = 3, XON_XOFF = 12;
} // namespace SioMode

// The library's rate code is the row of the rate in the PC's rate table (serial_rates.h): -1
// for a rate without one.
inline int BaudCodeOf(int rate)
{
    const auto row = kv31::PcRateIndex(rate);
    return row ? static_cast<int>(*row) : -1;
}
// The rate of a library rate code, -1 for an unknown code.
inline int RateOfBaudCode(int code)
{
    return code >= 0 && static_cast<std::size_t>(code) < std::size(kv31::kPcRates) ? kv31::kPcRates[code].rate : -1;
}

// The mode word of a line: 8 data bits, its parity and stop bits.
inline int SioModeOf(const kv31::PortLine& line)
{
    const int parity = line.parity == kv31::PortParity::Odd ? SioMode::P_ODD : line.parity == kv31::PortParity::Even ? SioMode::P_EVEN : SioMode::P_NONE;
    return SioMode::BIT_8 | parity | (line.stopBits == kv31::PortStopBits::Two ? SioMode::STOP_2 : SioMode::STOP_1);
}
// The line a rate code and a mode word stand for; none where the code has no rate, or the
// word asks for fewer than 8 data bits or mark or space parity, which no line here carries.
inline std::optional<kv31::PortLine> LineOfSio(int baudCode, int mode)
{
    const int rate = RateOfBaudCode(baudCode);
    if (rate <= 0 || (mode & SioMode::DATA_MASK) != SioMode::BIT_8)
        return std::nullopt;
    kv31::PortLine line{rate, kv31::PortParity::None, (mode & SioMode::STOP_MASK) ? kv31::PortStopBits::Two : kv31::PortStopBits::One};
    switch (mode & SioMode::PARITY_MASK) {
    case SioMode::P_NONE: break;
    case SioMode::P_ODD: line.parity = kv31::PortParity::Odd; break;
    case SioMode::P_EVEN: line.parity = kv31::PortParity::Even; break;
    default: return std::nullopt;
    }
    return line;
}

class Sio {
public:
    virtual ~Sio() = default;

    virtual int sio_open(int port) = 0;
    virtual int sio_close(int port) = 0;
    virtual int sio_ioctl(int port, int baudCode, int mode) = 0;
    virtual int sio_flowctrl(int port, int flow) = 0;
    virtual int sio_DTR(int port, int state) = 0;
    virtual int sio_RTS(int port, int state) = 0;
    // The port's current rate in bits per second (above zero), negative on error.
    virtual int sio_getbaud(int port) = 0;
    virtual int sio_SetWriteTimeouts(int port, int ms) = 0;
    virtual int sio_GetWriteTimeouts(int port, int& ms) = 0;
    // Copies at most len waiting bytes; 0 when none wait. Never blocks.
    virtual int sio_read(int port, std::uint8_t* buf, int len) = 0;
    // Hands the bytes over for sending; never blocks.
    virtual int sio_write(int port, const std::uint8_t* buf, int len) = 0;
    // Waits at most ms for input (and lets pending output go out meanwhile): above 0 when
    // bytes wait, 0 when none came, negative on error. For callers without an event loop,
    // such as kv31ctl; the window polls instead.
    virtual int sio_waitinput(int port, int ms) = 0;
};
