// Lock files for serial devices in the UUCP style that terminal programs (minicom, cu) and Qt
// also use: LCK..<device node> in the lock directory, holding the owner's PID as ten ASCII
// columns and a newline. The lock goes on the device a path resolves to, so two names of one
// device (a symlink and its target) share one lock. The file is also held with flock while
// the port is open, which tells two openers within one process apart as well.
#pragma once

#include <string>

// /run/lock, else /var/lock; empty when neither is writable (then nothing is locked).
std::string DefaultLockDirectory();

// The device a path stands for, symbolic links followed; the path itself when it does not
// resolve.
std::string ResolveDevicePath(const std::string& path);

// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3; a path outside /dev keeps all
// its folders ("LCK.._tmp_ttyV0"), the same name Qt gives its own lock for that path.
std::string LockFileName(const std::string& device);

// Who holds a lock: the PID its file names, and the program's name where the system tells it
// (/proc/PID/comm); a pid of 0 when no lock file on `device` in `directory` names one.
struct LockHolder {
    int pid = 0;
    std::string program;
};
LockHolder HolderOf(const std::string& directory, const std::string& device);

class PortLock {
public:
    // An empty directory locks nothing: every check finds the device free.
    explicit PortLock(std::string directory = {});
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Whether a lock file on `device` (named after it as given) belongs to another program
    // that is still running, or is held by another opener (flock). A stale one, whose owner
    // is gone and which nobody holds, is removed on the way.
    bool HeldByOther(const std::string& device) const;

    // Takes the lock on `device` for as long as this object lives or until Release: false
    // when another program holds it. `openedAs` is the path QSerialPort opened: when it has
    // the same lock name, the file already there with this process's PID is Qt's own lock of
    // this very open, and stands for ours. True without locking when the directory is empty
    // or refuses new files.
    bool Acquire(const std::string& device, const std::string& openedAs);
    // Removes the lock file taken by Acquire (never one made by someone else).
    void Release();

    // The lock file this object made, empty when it holds none.
    const std::string& HeldFile() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
    int m_fd = -1;
};
