// The serial transport on Linux and other POSIX systems: termios in raw mode.
#include "serial_transport.h"

#include "clock.h"
#include "port_access.h"
#include "port_lock.h"
#include "serial_rates.h"
#include "terminal_rate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kv31 {

namespace {

// Whether the device has modem lines: a pseudo-terminal refuses their ioctls with ENOTTY (or
// EINVAL), and has none.
bool HasModemLines(int fd)
{
    int lines = 0;
    return ::ioctl(fd, TIOCMGET, &lines) == 0 || (errno != ENOTTY && errno != EINVAL);
}

// The system's reason for the last call that failed.
std::string Reason(int error)
{
    return std::strerror(error);
}

// Sets a port open in raw mode to `line` (8 data bits, no flow control), whose rate has a row
// of the rate table: empty when it took the settings, else why not. A rate without a termios
// constant is set by its number after the rest. The rate the port reports back must be the
// one asked (within RateHeld's margin): a driver that cannot make it runs at another instead.
// A pseudo-terminal keeps the rate and stop bits and always carries 8 bits without parity:
// there parity and data bits are not checked. It has no modem lines, which is how it is told
// apart.
std::string Configure(int fd, const PortLine& line)
{
    const speed_t speed = RateConstantOf(line.rate).value_or(kRateByNumber);
    const std::string baud = std::to_string(line.rate) + " baud";
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return Reason(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8;
    if (line.parity != PortParity::None)
        tio.c_cflag |= PARENB | (line.parity == PortParity::Odd ? PARODD : 0);
    if (line.stopBits == PortStopBits::Two)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (speed != kRateByNumber) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return Reason(errno);
    if (speed == kRateByNumber)
        if (const int error = SetTerminalRate(fd, line.rate))
            return baud + ": " + Reason(error);
    termios set{};
    if (::tcgetattr(fd, &set) != 0)
        return Reason(errno);
    const int rate = TerminalRate(fd);
    if (rate < 0)
        return Reason(-rate);
    if (!RateHeld(line.rate, rate))
        return baud + ": the port runs at " + std::to_string(rate) + " baud instead";
    if ((set.c_cflag & CSTOPB) != (tio.c_cflag & CSTOPB))
        return "the port does not keep " + std::string(line.stopBits == PortStopBits::Two ? "2 stop bits" : "1 stop bit");
    const bool framing = (set.c_cflag & (CSIZE | PARENB | PARODD)) == (tio.c_cflag & (CSIZE | PARENB | PARODD));
    if (!framing && HasModemLines(fd))
        return "the port does not keep 8 data bits with this parity";
    return {};
}

// Why `device` did not open; a busy one names the process whose lock file (on the device it
// leads to, or on the path as given) holds it.
PortCheck WhyNotOpened(const std::string& device, const std::string& resolved, const std::string& lockDirectory)
{
    PortCheck check = ClassifyOpenFailure(device);
    if (check.state != PortState::Busy)
        return check;
    const std::string dir = lockDirectory.empty() ? DefaultLockDirectory() : lockDirectory;
    LockHolder holder = HolderOf(dir, resolved);
    if (holder.pid == 0 && LockFileName(device) != LockFileName(resolved))
        holder = HolderOf(dir, device);
    check.holderPid = holder.pid;
    check.holderProgram = holder.program;
    return check;
}

} // namespace

struct SerialTransport::Handle {
    int fd = -1;
    PortLock lock;
    bool lost = false;

    explicit Handle(std::string lockDirectory)
        : lock(std::move(lockDirectory))
    {
    }
    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
        lock.Release(); // after the device is closed
    }
};

void SerialTransport::CloseHandle::operator()(Handle* handle) const
{
    delete handle;
}

PortCheck SerialTransport::Check(const std::string& device, const std::string& lockDirectory)
{
    PortLock lock(lockDirectory.empty() ? DefaultLockDirectory() : lockDirectory);
    const std::string resolved = ResolveDevicePath(device);
    if (!lock.HeldByOther(resolved) && !(LockFileName(device) != LockFileName(resolved) && lock.HeldByOther(device))) {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool terminal = ::isatty(fd) == 1;
            ::close(fd);
            if (terminal)
                return {PortState::Opens, device, {}};
        }
    }
    return WhyNotOpened(device, resolved, lockDirectory);
}

bool SerialTransport::Open(std::string& error)
{
    Close();
    m_error.clear();
    m_refusedSettings = false;
    if (!RateSupported(m_line.rate)) {
        m_refusedSettings = true;
        error = m_error = SettingsRefusedText(m_device, NoRowText(m_line.rate));
        return false;
    }
    std::unique_ptr<Handle, CloseHandle> handle(new Handle(m_lockDirectory));
    // A lock on the device the path leads to, or on the path as given, that a live program
    // holds keeps the device closed to us.
    const std::string resolved = ResolveDevicePath(m_device);
    if (handle->lock.HeldByOther(resolved) || (LockFileName(m_device) != LockFileName(resolved) && handle->lock.HeldByOther(m_device))) {
        error = m_error = OpenFailureText(WhyNotOpened(m_device, resolved, m_lockDirectory));
        return false;
    }
    handle->fd = ::open(m_device.c_str(), (m_listenOnly ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle->fd < 0 || ::isatty(handle->fd) != 1 || ::ioctl(handle->fd, TIOCEXCL) != 0 || !handle->lock.Acquire(resolved, m_device)) {
        handle.reset();
        error = m_error = OpenFailureText(WhyNotOpened(m_device, resolved, m_lockDirectory));
        return false;
    }
    termios tio{};
    if (::tcgetattr(handle->fd, &tio) != 0) {
        error = m_error = m_device + ": cannot be configured";
        return false;
    }
    if (const std::string why = Configure(handle->fd, m_line); !why.empty()) {
        m_refusedSettings = true;
        error = m_error = SettingsRefusedText(m_device, why);
        return false;
    }
    if (HasModemLines(handle->fd) && !m_listenOnly) {
        int on = TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(handle->fd, TIOCMBIS, &on) != 0) {
            error = m_error = m_device + ": cannot be configured";
            return false;
        }
    }
    m_handle = std::move(handle);
    return true;
}

std::string SerialTransport::ApplyLine(Handle& handle, const PortLine& line)
{
    return Configure(handle.fd, line);
}

bool SerialTransport::SetModemLine(ModemLine which, bool on)
{
    if (!m_handle || m_handle->lost)
        return false;
    if (!HasModemLines(m_handle->fd))
        return true; // nothing to switch
    int bit = which == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    return ::ioctl(m_handle->fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool SerialTransport::Lost() const
{
    return m_handle && m_handle->lost;
}

bool SerialTransport::Write(const Bytes& frame)
{
    if (!m_handle || m_handle->lost)
        return false;
    if (m_listenOnly) {
        m_error = m_device + ": opened to listen only";
        return false;
    }
    std::size_t sent = 0;
    const std::int64_t giveUp = SteadyMs() + m_writeWaitMs;
    while (sent < frame.size()) {
        const ssize_t n = ::write(m_handle->fd, frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const std::int64_t left = giveUp - SteadyMs();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
            pollfd p{m_handle->fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        m_handle->lost = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        m_error = m_device + (m_handle->lost ? ": the device went away" : ": the line takes no data");
        return false;
    }
    return true;
}

int SerialTransport::Read(Bytes& into, int waitMs)
{
    if (!m_handle || m_handle->lost)
        return -1;
    pollfd p{m_handle->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, std::max(waitMs, 0));
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    std::uint8_t buf[256];
    int total = 0;
    for (;;) {
        // In raw mode without a minimum a read gives 0 when nothing waits.
        const ssize_t n = ::read(m_handle->fd, buf, sizeof buf);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            total += static_cast<int>(n);
            // A short read took all that waited: asking again would only hear "nothing".
            if (static_cast<std::size_t>(n) < sizeof buf || total >= 4096)
                return total;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const bool gone = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (total == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)));
        if (!gone)
            return total;
        // The device is gone (pulled out, the far end closed). What came first is handed over.
        m_handle->lost = true;
        m_error = m_device + ": the device went away";
        return total > 0 ? total : -1;
    }
}

} // namespace kv31
