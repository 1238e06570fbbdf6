// The settings a PC's serial port is set to: its rate, parity and stop bits, with 8 data bits
// always. The serial transports take them; whoever has line settings of another kind (the
// module's register codes, the window's port library codes) turns them into these at its door.
#pragma once

namespace kv31 {

enum class PortParity { None, Odd, Even };
// A PC's port sets 1 or 2 stop bits.
enum class PortStopBits { One, Two };

struct PortLine {
    int rate = 9600; // bits per second
    PortParity parity = PortParity::None;
    PortStopBits stopBits = PortStopBits::One;

    bool operator==(const PortLine&) const = default;
};

} // namespace kv31
