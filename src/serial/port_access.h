// Why a serial device did not open, and how to fix it: missing, held by another program, or
// refused for lack of permission (then the group that owns it). Shared by the window's port
// list and kv31ctl ports.
#pragma once

#include <functional>
#include <string>

enum class PortState { Opens, Missing, Busy, NoPermission };

// What the check asks of the file system; tests replace it.
struct FileAccess {
    std::function<bool(const std::string&)> exists;
    std::function<bool(const std::string&)> canReadWrite; // for the user running the tool
    std::function<std::string(const std::string&)> group; // the owning group's name
    static FileAccess System();
};

struct PortCheck {
    PortState state = PortState::Missing;
    std::string device;
    std::string group; // with NoPermission
};

// For a device whose open failed.
PortCheck ClassifyOpenFailure(const std::string& device, const FileAccess& fs = FileAccess::System());

// The device's stable name under byIdDir (/dev/serial/by-id on Linux: the adapter's maker and
// serial number), or empty when it has none.
std::string StableName(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");
// A port list entry's tooltip: the device, and its stable name on a second line.
std::string PortTooltip(const std::string& device, const std::string& byIdDir = "/dev/serial/by-id");

// One line for the user: "没有权限打开 /dev/ttyUSB0：请把当前用户加入 dialout 组 ..." and the like.
std::string PermissionHintZh(const PortCheck& check);
// The same in English, for kv31ctl.
std::string PermissionHintEn(const PortCheck& check);
