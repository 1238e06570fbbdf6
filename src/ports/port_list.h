// The serial ports the system has, as the system itself tells: on Linux the tty devices that
// sysfs shows with a driver behind them (and, of the 8250 family, only those with a UART
// behind the device node), on Windows the ports of the registry's SERIALCOMM map.
#pragma once

#include <string>
#include <vector>

struct SerialPortInfo {
    std::string device;     // /dev/ttyUSB0, COM3
    std::string driver;     // ftdi_sio, cdc_acm, serial8250; empty where not known
    std::string stableName; // the name under /dev/serial/by-id, empty when it has none
};

// Sorted by device. `sysfs` is the tty class folder, `devDir` where the device nodes are and
// `byIdDir` the stable names (tests give folders of their own).
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs = "/sys/class/tty", const std::string& devDir = "/dev",
                                            const std::string& byIdDir = "/dev/serial/by-id");
