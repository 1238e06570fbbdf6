// The serial transport on Windows: the communications API on \\.\COMn. Windows gives a port to
// one program at a time, which stands for the lock files of other systems.
#include "serial_transport.h"

#include "clock.h"
#include "dcb_line.h"
#include "serial_rates.h"

#include <windows.h>
#include <timeapi.h>

#include <algorithm>

namespace kv31 {

namespace {

// "COM12" -> "\\.\COM12", which every port number needs (COM10 and up have no other name).
std::string Win32Name(const std::string& device)
{
    return device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
}

// Why a port did not open, in the words used elsewhere.
PortCheck CheckOf(const std::string& device, DWORD error)
{
    PortCheck check;
    check.device = device;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: check.state = PortState::Missing; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: check.state = PortState::Busy; break;
    default: check.state = PortState::NotSerial; break;
    }
    return check;
}

static_assert(dcb::kNoParity == NOPARITY && dcb::kOddParity == ODDPARITY && dcb::kEvenParity == EVENPARITY);
static_assert(dcb::kOneStopBit == ONESTOPBIT && dcb::kTwoStopBits == TWOSTOPBITS);

// The system's text of an error code, without the line end it comes with.
std::string Reason(DWORD error)
{
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(error) : reason;
}

// Sets an open port's device control block to `line`: empty when the port took it, else why
// not. The rate the port reports back must be the one asked (within RateHeld's margin).
std::string Apply(HANDLE port, DCB& dcb, const PortLine& line)
{
    const std::string baud = std::to_string(line.rate) + " baud";
    if (!dcb::FillLine(dcb, line))
        return baud + " is not a rate of this system's ports";
    if (!::SetCommState(port, &dcb))
        return baud + ": " + Reason(::GetLastError());
    DCB set{};
    set.DCBlength = sizeof set;
    if (!::GetCommState(port, &set))
        return Reason(::GetLastError());
    if (!RateHeld(line.rate, static_cast<int>(set.BaudRate)))
        return baud + ": the port runs at " + std::to_string(set.BaudRate) + " baud instead";
    return {};
}

} // namespace

struct SerialTransport::Handle {
    HANDLE port = INVALID_HANDLE_VALUE;
    bool lost = false;
    bool fineTimer = false;
    ~Handle()
    {
        if (port != INVALID_HANDLE_VALUE)
            ::CloseHandle(port);
        if (fineTimer)
            ::timeEndPeriod(1);
    }
};

void SerialTransport::CloseHandle::operator()(Handle* handle) const
{
    delete handle;
}

PortCheck SerialTransport::Check(const std::string& device, const std::string&)
{
    const HANDLE port = ::CreateFileA(Win32Name(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return CheckOf(device, ::GetLastError());
    ::CloseHandle(port);
    return {PortState::Opens, device, {}};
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
    std::unique_ptr<Handle, CloseHandle> handle(new Handle);
    const DWORD access = m_listenOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    handle->port = ::CreateFileA(Win32Name(m_device).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle->port == INVALID_HANDLE_VALUE) {
        const PortCheck check = CheckOf(m_device, ::GetLastError());
        error = m_error = check.state == PortState::NotSerial ? m_device + ": cannot be opened" : PortHintEn(check);
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle->port, &dcb)) {
        error = m_error = m_device + ": not a serial port";
        return false;
    }
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!m_listenOnly) { // a listener leaves the modem lines as they are
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (const std::string why = Apply(handle->port, dcb, m_line); !why.empty()) {
        m_refusedSettings = true;
        error = m_error = SettingsRefusedText(m_device, why);
        return false;
    }
    ::PurgeComm(handle->port, m_listenOnly ? PURGE_RXCLEAR : PURGE_RXCLEAR | PURGE_TXCLEAR);
    // Sleep(1) sleeps one millisecond, not a scheduler tick, while a port is open.
    ::timeBeginPeriod(1);
    handle->fineTimer = true;
    m_handle = std::move(handle);
    return true;
}

std::string SerialTransport::ApplyLine(Handle& handle, const PortLine& line)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle.port, &dcb))
        return Reason(::GetLastError());
    return Apply(handle.port, dcb, line);
}

bool SerialTransport::SetModemLine(ModemLine which, bool on)
{
    if (!m_handle || m_handle->lost)
        return false;
    const DWORD function = which == ModemLine::Dtr ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    return ::EscapeCommFunction(m_handle->port, function) != 0;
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
    COMMTIMEOUTS timeouts{};
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max(m_writeWaitMs, 1)); // 0 would wait for ever
    ::SetCommTimeouts(m_handle->port, &timeouts);
    DWORD written = 0;
    if (!::WriteFile(m_handle->port, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr)) {
        m_handle->lost = true;
        m_error = m_device + ": the device went away";
        return false;
    }
    if (written < frame.size()) {
        m_error = m_device + ": the line takes no data";
        return false;
    }
    return true;
}

int SerialTransport::Read(Bytes& into, int waitMs)
{
    if (!m_handle || m_handle->lost)
        return -1;
    // The input queue is looked at every millisecond until bytes wait or the time is up, then
    // they are taken at once. (A read that waits for its first byte by COMMTIMEOUTS alone is
    // not ended by that byte everywhere: Wine ends it only at the timeout.)
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD; // return at once with what waits
    ::SetCommTimeouts(m_handle->port, &timeouts);
    const std::int64_t end = SteadyMs() + std::max(waitMs, 0);
    bool gone = false;
    // Whether bytes wait or the port has gone.
    const auto look = [&] {
        DWORD errors = 0;
        COMSTAT status{};
        gone = !::ClearCommError(m_handle->port, &errors, &status);
        return gone || status.cbInQue > 0;
    };
    if (!look() && !WaitInSlices(end, 1, [&](int ms) {
            if (ms > 0)
                ::Sleep(static_cast<DWORD>(ms));
            return look();
        }))
        return 0;
    if (gone) {
        m_handle->lost = true;
        m_error = m_device + ": the device went away";
        return -1;
    }
    std::uint8_t buf[256];
    int total = 0;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(m_handle->port, buf, sizeof buf, &n, nullptr)) {
            m_handle->lost = true;
            m_error = m_device + ": the device went away";
            return total > 0 ? total : -1;
        }
        into.insert(into.end(), buf, buf + n);
        total += static_cast<int>(n);
        if (n < sizeof buf || total >= 4096)
            return total;
    }
}

} // namespace kv31
