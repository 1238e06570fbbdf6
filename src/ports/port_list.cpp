#include "port_list.h"

#include "port_access.h"

#include <algorithm>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// An 8250-family device node exists for every possible UART; only those with one behind them
// are ports (the kernel reports the others as of unknown type).
bool HasUart(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // One that may not be opened, or that another program holds, is a port all the same: what
    // keeps it closed is for the port's check to say.
    if (fd < 0)
        return errno == EACCES || errno == EPERM || errno == EBUSY;
    serial_struct info{};
    const bool uart = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return uart;
}
#endif

} // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs, const std::string& devDir, const std::string& byIdDir)
{
    std::vector<SerialPortInfo> ports;
#ifdef _WIN32
    (void)sysfs;
    (void)devDir;
    (void)byIdDir;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char name[256];
            BYTE value[256];
            DWORD nameSize = sizeof name, valueSize = sizeof value - 1, type = 0;
            if (::RegEnumValueA(key, i, name, &nameSize, nullptr, &type, value, &valueSize) != ERROR_SUCCESS)
                break;
            if (type == REG_SZ) {
                value[valueSize] = 0;
                ports.push_back({reinterpret_cast<const char*>(value), "", ""});
            }
        }
        ::RegCloseKey(key);
    }
#else
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(sysfs, ec)) {
        std::error_code e2;
        const fs::path tty = entry.path();
        if (!fs::exists(tty / "device", e2))
            continue; // a virtual terminal, a pseudo-terminal's class entry: no hardware
        const std::string device = devDir + "/" + tty.filename().string();
        std::string driver;
        if (fs::is_symlink(tty / "device" / "driver", e2))
            driver = fs::read_symlink(tty / "device" / "driver", e2).filename().string();
        if (!fs::exists(device, e2))
            continue;
        if (driver == "serial8250" && !HasUart(device))
            continue;
        ports.push_back({device, driver, StableName(device, byIdDir)});
    }
#endif
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}
