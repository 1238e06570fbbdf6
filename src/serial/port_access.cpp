/*
 * Tells why a serial device failed to open and builds the texts that explain it to the user.
 * ClassifyOpenFailure checks existence, then read-write access, then concludes the device is busy.
 * The file-system queries come from a FileAccess, which System() fills with stat, access and
 * getgrgid. StableName resolves the device and each by-id entry through symlinks and compares
 * where they end up.
 */
#include "port_access.h"

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

FileAccess FileAccess::System()
{
    FileAccess fs;
    fs.exists = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    fs.canReadWrite = [](const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; };
    fs.group = [](const std::string& path) -> std::string {
        struct stat st {};
        // When stat fails the group is empty, and the permission hints then name dialout instead.
        if (::stat(path.c_str(), &st) != 0)
            return {};
        const struct group* g = ::getgrgid(st.st_gid);
        // A group id with no group entry is shown as its number.
        return g ? g->gr_name : std::to_string(st.st_gid);
    };
    return fs;
}

PortCheck ClassifyOpenFailure(const std::string& device, const FileAccess& fs)
{
    PortCheck check;
    check.device = device;
    // An empty device path counts as missing, and fs.exists is then never called.
    if (device.empty() || !fs.exists(device)) {
        check.state = PortState::Missing;
    } else if (!fs.canReadWrite(device)) {
        check.state = PortState::NoPermission;
        // The group is looked up only for NoPermission; the other states leave it empty.
        check.group = fs.group(device);
    } else {
        // It exists and we may open it: another program holds it.
        check.state = PortState::Busy;
    }
    return check;
}

std::string StableName(const std::string& device, const std::string& byIdDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A device that cannot be resolved has no stable name. An unreadable or absent byIdDir also
    // leaves the loop empty.
    const fs::path target = fs::canonical(device, ec);
    if (ec)
        return {};
    for (const fs::directory_entry& entry : fs::directory_iterator(byIdDir, ec)) {
        std::error_code ec2;
        // The first entry whose symlink chain ends at the same device wins, so two names for one
        // adapter give whichever the directory lists first.
        if (fs::canonical(entry.path(), ec2) == target && !ec2)
            return entry.path().filename().string();
    }
    return {};
}

std::string PortTooltip(const std::string& device, const std::string& byIdDir)
{
    const std::string stable = StableName(device, byIdDir);
    return stable.empty() ? device : device + "\n" + stable;
}

std::string PermissionHintZh(const PortCheck& check)
{
    const std::string group = check.group.empty() ? "dialout" : check.group;
    return "没有权限打开 " + check.device + "：请把当前用户加入 " + group + " 组（sudo usermod -aG " + group
        + " $USER），然后注销并重新登录。";
}

std::string PermissionHintEn(const PortCheck& check)
{
    const std::string group = check.group.empty() ? "dialout" : check.group;
    return "no permission to open " + check.device + ": join the group " + group + " (sudo usermod -aG " + group
        + " $USER), then log out and in again";
}
