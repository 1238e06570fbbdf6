// Windows gives a serial port to one program at a time (a second open is refused as in use), which
// is what lock files give elsewhere: nothing is locked here, and a lock is never held by another.
#include "port_lock.h"

LockHolder HolderOf(const std::string&, const std::string&)
{
    return {};
}

std::string DefaultLockDirectory()
{
    return {};
}

std::string ResolveDevicePath(const std::string& path)
{
    return path;
}

std::string LockFileName(const std::string& device)
{
    const auto slash = device.find_last_of("\\/");
    return "LCK.." + (slash == std::string::npos ? device : device.substr(slash + 1));
}

PortLock::PortLock(std::string directory)
    : m_dir(std::move(directory))
{
}

PortLock::~PortLock() = default;

bool PortLock::HeldByOther(const std::string&) const
{
    return false;
}

bool PortLock::Acquire(const std::string&, const std::string&)
{
    return true;
}

void PortLock::Release()
{
}
