#include "port_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A lock file without a readable PID this young may be one being written right now.
constexpr std::time_t kFreshSeconds = 5;

bool Alive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

struct Contents {
    pid_t pid = 0; // 0 when none could be read
    int lines = 0;
};

// The owner's PID: ASCII digits after optional blanks (ours, minicom's, Qt's first line), or
// the four-byte binary form of old UUCP programs.
Contents ReadContents(int fd)
{
    char buf[128];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    Contents c;
    if (n <= 0)
        return c;
    const auto size = static_cast<std::size_t>(n);
    c.lines = static_cast<int>(std::count(buf, buf + size, '\n'));
    const bool text = std::all_of(buf, buf + size, [](char ch) { return ch == '\n' || ch == '\t' || (ch >= ' ' && ch <= '~'); });
    if (!text && size == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, buf, sizeof binary);
        c.pid = binary;
        return c;
    }
    std::size_t i = 0;
    while (i < size && (buf[i] == ' ' || buf[i] == '\t'))
        ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < size && buf[i] >= '0' && buf[i] <= '9'; ++i, ++digits) {
        if (digits < 10)
            value = value * 10 + (buf[i] - '0');
    }
    if (digits > 0 && digits <= 10 && value <= INT_MAX)
        c.pid = static_cast<pid_t>(value);
    return c;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Found {
    Nothing,     // no file (any more)
    Stale,       // its owner is gone and nobody holds it; removed when asked to
    OwnQtLock,   // held, with this process's PID and Qt's several lines
    Other,       // another program's, or another opener's in this process
};

Found Examine(const std::string& path, bool removeStale)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Found::Nothing : Found::Other; // unreadable: never assume it stale
    // A shared lock tests for a holder without keeping out other checkers.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const Contents c = ReadContents(fd);
    struct stat st {};
    ::fstat(fd, &st);
    const bool ours = c.pid == ::getpid();

    Found found = Found::Stale;
    if (held)
        found = ours && c.lines >= 2 ? Found::OwnQtLock : Found::Other;
    else if (c.pid > 0 && !ours && Alive(c.pid))
        found = Found::Other;
    else if (c.pid <= 0 && std::time(nullptr) - st.st_mtime < kFreshSeconds)
        found = Found::Other;
    else if (st.st_nlink == 0)
        found = Found::Nothing;

    if (found == Found::Stale && removeStale && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Only the file examined: another checker may have replaced it meanwhile.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && SameFile(now, st))
            ::unlink(path.c_str());
    }
    ::close(fd);
    return found;
}

} // namespace

LockHolder HolderOf(const std::string& directory, const std::string& device)
{
    LockHolder holder;
    if (directory.empty())
        return holder;
    const int fd = ::open((directory + "/" + LockFileName(device)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return holder;
    holder.pid = ReadContents(fd).pid;
    ::close(fd);
    if (holder.pid <= 0) {
        holder.pid = 0;
        return holder;
    }
    if (FILE* comm = std::fopen(("/proc/" + std::to_string(holder.pid) + "/comm").c_str(), "re")) {
        char name[64] = {};
        if (std::fgets(name, sizeof name, comm))
            holder.program.assign(name, std::strcspn(name, "\n"));
        std::fclose(comm);
    }
    return holder;
}

std::string DefaultLockDirectory()
{
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        struct stat st {};
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0)
            return dir;
    }
    return {};
}

std::string ResolveDevicePath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string LockFileName(const std::string& device)
{
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    std::replace(name.begin(), name.end(), '/', '_');
    return "LCK.." + name;
}

PortLock::PortLock(std::string directory)
    : m_dir(std::move(directory))
{
}

PortLock::~PortLock()
{
    Release();
}

bool PortLock::HeldByOther(const std::string& device) const
{
    if (m_dir.empty())
        return false;
    const Found found = Examine(m_dir + "/" + LockFileName(device), true);
    return found == Found::Other || found == Found::OwnQtLock;
}

bool PortLock::Acquire(const std::string& device, const std::string& openedAs)
{
    if (m_dir.empty())
        return true;
    Release();
    const std::string path = m_dir + "/" + LockFileName(device);
    const bool nameOfQtLock = LockFileName(openedAs) == LockFileName(device);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Held from the first moment, so that no checker takes the empty file for stale.
            ::flock(fd, LOCK_EX | LOCK_NB);
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
            ::fchmod(fd, 0644); // readable for every checker, whatever the umask
            m_fd = fd;
            m_path = path;
            if (::write(fd, text, static_cast<std::size_t>(len)) != len)
                Release(); // a full disk: go on without a lock rather than leave a blank one
            return true;
        }
        if (errno != EEXIST)
            return true; // the directory takes no new files: go on without a lock, as Qt does
        switch (Examine(path, true)) {
        case Found::Nothing:
        case Found::Stale: continue;
        case Found::OwnQtLock: return nameOfQtLock;
        case Found::Other: return false;
        }
    }
    return false; // a stale lock that would not go away
}

void PortLock::Release()
{
    if (m_fd < 0)
        return;
    struct stat mine {};
    struct stat there {};
    if (::fstat(m_fd, &mine) == 0 && ::stat(m_path.c_str(), &there) == 0 && SameFile(mine, there))
        ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}
