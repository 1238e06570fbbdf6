// Why a serial device did not open, and how to fix it: missing, not a serial port at all,
// held by another program, or refused for lack of permission (then the group that owns it,
// or that only the administrator may open it). Shared by the window's port list and kv31ctl.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class PortState { Opens, Missing, Busy, NoPermission, NotSerial };

// What the check asks of the file system; tests replace it. The last two may be left unset:
// the path then counts as a serial device whose group may open it.
struct FileAccess {
    std::function<bool(const std::string&)> exists;
    std::function<bool(const std::string&)> canReadWrite; // for the user running the tool
    std::function<std::string(const std::string&)> group; // the owning group's name
    // Whether it is a serial port: a character device that answers as a terminal (a
    // pseudo-terminal does). Empty when that cannot be told without opening it and it does
    // not open (no permission, held exclusively, gone).
    std::function<std::optional<bool>(const std::string&)> isSerial = nullptr;
    // Whether the owning group's permission bits let its members read and write it.
    std::function<bool(const std::string&)> groupMayReadWrite = nullptr;
    static FileAccess System();
};

struct PortCheck {
    PortState state = PortState::Missing;
    std::string device;
    std::string group; // with NoPermission
    // With NoPermission: joining a group does not help, only the administrator opens it
    // (it belongs to group root, or its group may not read and write it).
    bool adminOnly = false;
    // With Busy: the process whose lock file holds it (0: not known) and its program's name
    // where the system tells it.
    int holderPid = 0;
    std::string holderProgram{};
};

// For a device whose open failed.
PortCheck ClassifyOpenFailure(const std::string& device, const FileAccess& fs = FileAccess::System());

// The device's stable name under byIdDir (/dev/serial/by-id on Linux: the adapter's maker and
// serial number), or empty when it has none.
std::string StableName(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");
// Every name under byIdDir that leads to the device, sorted (an adapter with several
// interfaces, or a device reached by two links, has more than one).
std::vector<std::string> StableNames(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");
// A port list entry's tooltip: the device, and its stable name on a second line.
std::string PortTooltip(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");

// One line for the user: "没有权限打开 /dev/ttyUSB0：请把当前用户加入 dialout 组 ..." and the like.
std::string PermissionHintZh(const PortCheck& check);
// The same in English, for kv31ctl.
std::string PermissionHintEn(const PortCheck& check);

// Why a device did not open, in English for kv31ctl: PortHintEn of what the check finds, or
// "<device>: cannot be opened" when it finds nothing wrong.
std::string OpenFailureText(const std::string& device, const FileAccess& fs = FileAccess::System());
// The same for a check made already (with the holder of a busy port filled in).
std::string OpenFailureText(const PortCheck& check);
// A busy port's state in English: "busy: process 1234 (minicom) holds it", or "busy (another
// program holds it)" when no lock file names the holder.
std::string BusyTextEn(const PortCheck& check);
// A device that opened but refused the line settings asked of it, and why when that is known
// ("56000 baud: Invalid argument"): "/dev/ttyUSB0: the port cannot use these line settings (...)".
std::string SettingsRefusedText(const std::string& device, const std::string& why = {});

// One line for any state that kept a port from opening ("/dev/null 不是串口。", the
// permission hint, ...); empty for Opens.
std::string PortHintZh(const PortCheck& check);
// The same in English, for kv31ctl: "/dev/null: not a serial port", "/dev/ttyUSB0: busy
// (another program holds it)", "/dev/ttyUSB9: no such device", the permission hint.
std::string PortHintEn(const PortCheck& check);
