/*
 * Works out why a serial device did not open and turns that finding into one line for the user.
 * FileAccess::System builds the probes for each platform, and ClassifyOpenFailure runs them in a
 * fixed order: existence, then serial kind, then permission. A device that passes every probe
 * counts as Busy. The hint functions render the resulting PortCheck in Chinese or English, and
 * OpenFailureText falls back to a generic line when the check finds nothing wrong. StableNames
 * matches by-id links to a device by comparing canonical paths.
 */
#include "port_access.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// Windows has no permission bits on ports and names them COMn: a port exists when the system
// maps its name to a device, and one that exists but does not open is held by another program.
FileAccess FileAccess::System()
{
    FileAccess fs;
    fs.exists = [](const std::string& path) {
        // A "\\.\" prefix is dropped, so "\\.\COM12" is looked up as COM12; QueryDosDeviceA
        // succeeds only for a name the system maps to a device.
        const std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
        char target[512];
        return ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
    };
    // isSerial is left unset here, so on Windows every port that exists classifies as Busy.
    fs.canReadWrite = [](const std::string&) { return true; };
    fs.group = [](const std::string&) { return std::string(); };
    return fs;
}

#else

namespace {

// The group's name by its number; getgrgid_r, since kv31ctl classifies ports from several
// threads at once.
std::string GroupName(gid_t gid)
{
    // sysconf gives -1 when there is no fixed bound, and the buffer then starts at 1024 bytes.
    const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
        // ERANGE means the buffer is too small, so it is doubled up to 1 MiB; past that limit rc
        // stays ERANGE and the group's number is returned as text instead, e.g. "20".
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found ? found->gr_name : std::to_string(gid);
    }
}

} // namespace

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
        if (::stat(path.c_str(), &st) != 0)
            return {};
        return GroupName(st.st_gid);
    };
    // Left unknown (nullopt) rather than false when stat or open fails, so ClassifyOpenFailure
    // goes on to the permission check instead of reporting NotSerial.
    fs.isSerial = [](const std::string& path) -> std::optional<bool> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISCHR(st.st_mode))
            return false; // a regular file, a folder, a FIFO, a socket
        // /dev/null and its kind are character devices too: only a terminal is a port.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const bool terminal = ::isatty(fd) == 1;
        ::close(fd);
        return terminal;
    };
    // Both group bits are needed, so mode 0640 gives false.
    fs.groupMayReadWrite = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    };
    return fs;
}

#endif

PortCheck ClassifyOpenFailure(const std::string& device, const FileAccess& fs)
{
    PortCheck check;
    check.device = device;
    // An empty device, meaning a port number with nothing mapped to it, counts as Missing without
    // probing.
    if (device.empty() || !fs.exists(device)) {
        check.state = PortState::Missing;
    } else if (fs.isSerial && fs.isSerial(device) == false) {
        check.state = PortState::NotSerial;
    } else if (!fs.canReadWrite(device)) {
        check.state = PortState::NoPermission;
        check.group = fs.group(device);
        // Without a groupMayReadWrite probe, only ownership by root makes the device admin-only.
        check.adminOnly = check.group == "root" || (fs.groupMayReadWrite && !fs.groupMayReadWrite(device));
    } else {
        // It exists and we may open it: another program holds it.
        check.state = PortState::Busy;
    }
    return check;
}

std::vector<std::string> StableNames(const std::string& device, const std::string& byIdDir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // canonical follows every link; a device that does not resolve has no stable names.
    const fs::path target = fs::canonical(device, ec);
    if (ec)
        return names;
    // A by-id folder that cannot be read leaves ec set and the loop runs zero times; entries that
    // do not resolve are skipped.
    for (const fs::directory_entry& entry : fs::directory_iterator(byIdDir, ec)) {
        std::error_code ec2;
        if (fs::canonical(entry.path(), ec2) == target && !ec2)
            names.push_back(entry.path().filename().string());
    }
    // The names are sorted so that StableName's pick is the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string StableName(const std::string& device, const std::string& byIdDir)
{
    const std::vector<std::string> names = StableNames(device, byIdDir);
    return names.empty() ? std::string() : names.front();
}

std::string PortTooltip(const std::string& device, const std::string& byIdDir)
{
    const std::string stable = StableName(device, byIdDir);
    return stable.empty() ? device : device + "\n" + stable;
}

std::string PermissionHintZh(const PortCheck& check)
{
    if (check.adminOnly)
        return "没有权限打开 " + check.device + "：只有管理员（root）才能打开这个设备，请联系系统管理员。";
    // The group is empty when stat failed in the group probe, and dialout is named in its place.
    const std::string group = check.group.empty() ? "dialout" : check.group;
    return "没有权限打开 " + check.device + "：请把当前用户加入 " + group + " 组（sudo usermod -aG " + group
        + " $USER），然后注销并重新登录。";
}

std::string PermissionHintEn(const PortCheck& check)
{
    if (check.adminOnly)
        return "no permission to open " + check.device + ": only the administrator (root) may open it";
    const std::string group = check.group.empty() ? "dialout" : check.group;
    return "no permission to open " + check.device + ": join the group " + group + " (sudo usermod -aG " + group
        + " $USER), then log out and in again";
}

std::string PortHintZh(const PortCheck& check)
{
    switch (check.state) {
    // An empty device name means the port number has no device mapped to it.
    case PortState::Missing: return check.device.empty() ? "这个端口号没有对应的设备。" : check.device + " 不存在。";
    case PortState::Busy: return check.device + " 已被其他程序占用。";
    case PortState::NoPermission: return PermissionHintZh(check);
    case PortState::NotSerial: return check.device + " 不是串口。";
    case PortState::Opens: break;
    }
    return {};
}

std::string PortHintEn(const PortCheck& check)
{
    switch (check.state) {
    case PortState::Missing: return check.device.empty() ? "no device for this port number" : check.device + ": no such device";
    // Only the English hint names the holding process, through BusyTextEn.
    case PortState::Busy: return check.device + ": " + BusyTextEn(check);
    case PortState::NoPermission: return PermissionHintEn(check);
    case PortState::NotSerial: return check.device + ": not a serial port";
    case PortState::Opens: break;
    }
    return {};
}

std::string BusyTextEn(const PortCheck& check)
{
    // A holder pid of 0 or below means no lock file named one; pid 77 with no program name gives
    // "busy: process 77 holds it".
    if (check.holderPid <= 0)
        return "busy (another program holds it)";
    return "busy: process " + std::to_string(check.holderPid) + (check.holderProgram.empty() ? "" : " (" + check.holderProgram + ")")
         + " holds it";
}

std::string OpenFailureText(const PortCheck& check)
{
    const std::string hint = PortHintEn(check);
    // PortHintEn is empty only for Opens, which gets the generic line.
    return hint.empty() ? check.device + ": cannot be opened" : hint;
}

std::string OpenFailureText(const std::string& device, const FileAccess& fs)
{
    return OpenFailureText(ClassifyOpenFailure(device, fs));
}

std::string SettingsRefusedText(const std::string& device, const std::string& why)
{
    // With an empty reason no parenthesis is added.
    return device + ": the port cannot use these line settings" + (why.empty() ? std::string() : " (" + why + ")");
}
