#include "port_list.h"

#include "port_access.h"

#include <algorithm>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <cctype>
#include <map>
#else
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string UpperAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The friendly name of every present port of the class Device Manager lists under "Ports (COM &
// LPT)", by its port name in capitals ("COM5").
std::map<std::string, std::string> FriendlyNames()
{
    // GUID_DEVCLASS_PORTS, written out: devguid.h only declares it.
    static const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    std::map<std::string, std::string> names;
    const HDEVINFO set = ::SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return names;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        const HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        char port[64] = {};
        DWORD portSize = sizeof port - 1, type = 0;
        const bool named = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &portSize) == ERROR_SUCCESS
                        && type == REG_SZ;
        ::RegCloseKey(key);
        char friendly[256] = {};
        if (named
            && ::SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(friendly),
                                                   sizeof friendly - 1, nullptr))
            names[UpperAscii(port)] = friendly;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return names;
}
#endif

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
                ports.push_back({reinterpret_cast<const char*>(value), "", "", ""});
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
        ports.push_back({device, driver, StableName(device, byIdDir), PortDescription(device, byIdDir)});
    }
#endif
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
#ifdef _WIN32
    const std::map<std::string, std::string> friendly = FriendlyNames();
    for (SerialPortInfo& port : ports)
        if (const auto it = friendly.find(UpperAscii(port.device)); it != friendly.end())
            port.description = it->second;
#endif
    return ports;
}

std::string PortDescription(const std::string& device, const std::string& byIdDir)
{
#ifdef _WIN32
    (void)byIdDir;
    // "\\.\COM12" and "com12" are COM12.
    const std::string name = UpperAscii(device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device);
    const std::map<std::string, std::string> friendly = FriendlyNames();
    const auto it = friendly.find(name);
    return it == friendly.end() ? std::string() : it->second;
#else
    std::string text;
    for (const std::string& name : StableNames(device, byIdDir))
        text += (text.empty() ? "" : ", ") + name;
    return text;
#endif
}
