// The serial ports the system has, as the system itself tells: on Linux the tty devices that
// sysfs shows with a driver behind them (and, of the 8250 family, only those with a UART
// behind the device node), on Windows the ports of the registry's SERIALCOMM map. And what the
// system calls a port, for a person to tell adapters apart.
#pragma once

#include <string>
#include <vector>

struct SerialPortInfo {
    std::string device;     // /dev/ttyUSB0, COM3
    std::string driver;     // ftdi_sio, cdc_acm, serial8250; empty where not known
    std::string stableName; // the name under /dev/serial/by-id, empty when it has none
    std::string description; // PortDescription's
};

// Sorted by device. `sysfs` is the tty class folder, `devDir` where the device nodes are and
// `byIdDir` the stable names (tests give folders of their own).
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs = "/sys/class/tty", const std::string& devDir = "/dev",
                                            const std::string& byIdDir = "/dev/serial/by-id");

// What the system calls the device: on Linux its names under byIdDir (/dev/serial/by-id: the
// adapter's maker, model and serial number), ", " between several; on Windows the name Device
// Manager shows ("USB Serial Port (COM5)"). Empty when it has none (a pseudo-terminal, a
// built-in port without a by-id name).
std::string PortDescription(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");
