/*
 * Wraps one numbered port of the Sio library as a Transport. Open turns the stored SerialLine into
 * a baud code and mode bits, then opens and configures the port step by step, keeping the
 * library's result in m_lastOpen. Write and Read act only while m_open is set. PortErrorText turns
 * a failed result into a message for the user.
 */
#include "serial_transport.h"

#include "global.h"
#include "port_access.h"

namespace kv31 {

std::string PortErrorText(const std::string& device, int sioResult)
{
    // A bad-parameter result is reported as a settings problem without classifying the device; any
    // other result is explained by what ClassifyOpenFailure finds.
    if (sioResult == SIO_BADPARM)
        return device + ": the port cannot use these line settings";
    const PortCheck check = ClassifyOpenFailure(device);
    switch (check.state) {
    // An empty device name leaves nothing to print, so the message speaks of the port number.
    case PortState::Missing: return device.empty() ? "no device for this port number" : device + ": no such device";
    case PortState::NoPermission: return PermissionHintEn(check);
    case PortState::Busy: return device + ": busy (another program holds it)";
    case PortState::NotSerial: return PortHintEn(check);
    default: break;
    }
    return device + ": cannot be opened";
}

SerialTransport::SerialTransport(Sio& sio, int port, std::string device, SerialLine line)
    : m_sio(sio)
    , m_port(port)
    , m_device(std::move(device))
    , m_line(line)
{
}

SerialTransport::~SerialTransport()
{
    Close();
}

bool SerialTransport::Open(std::string& error)
{
    // Releases a handle from an earlier Open, so new settings from SetLine apply; Close does
    // nothing when the port is not open.
    Close();
    const int code = BaudCodeOf(m_line.rate);
    // A negative baud code is recorded as SIO_BADPARM without touching the port, so the user sees
    // the settings message.
    m_lastOpen = code < 0 ? SIO_BADPARM : m_sio.sio_open(m_port);
    if (m_lastOpen != SIO_OK) {
        error = PortErrorText(m_device, m_lastOpen);
        return false;
    }
    // Parity 1 is odd, 2 is even, any other value none; stop bits other than 2 mean one; data bits
    // are always 8.
    const int parity = m_line.parity == 1 ? SioMode::P_ODD : m_line.parity == 2 ? SioMode::P_EVEN : SioMode::P_NONE;
    const int mode = SioMode::BIT_8 | (m_line.stopBits == 2 ? SioMode::STOP_2 : SioMode::STOP_1) | parity;
    // Each step only once the one before it has succeeded.
    m_lastOpen = m_sio.sio_ioctl(m_port, code, mode);
    if (m_lastOpen == SIO_OK)
        m_lastOpen = m_sio.sio_flowctrl(m_port, 0);
    if (m_lastOpen == SIO_OK)
        m_lastOpen = m_sio.sio_DTR(m_port, 1);
    if (m_lastOpen == SIO_OK)
        m_lastOpen = m_sio.sio_RTS(m_port, 1);
    if (m_lastOpen != SIO_OK) {
        // m_open is still false here, so Close would not release the port opened above.
        m_sio.sio_close(m_port);
        error = m_lastOpen == SIO_BADPARM ? PortErrorText(m_device, m_lastOpen) : m_device + ": cannot be configured";
        return false;
    }
    m_open = true;
    return true;
}

void SerialTransport::Close()
{
    if (m_open)
        m_sio.sio_close(m_port);
    m_open = false;
}

bool SerialTransport::Write(const Bytes& frame)
{
    if (!m_open)
        return false;
    // A short write counts as a failure; nothing is retried.
    return m_sio.sio_write(m_port, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

int SerialTransport::Read(Bytes& into, int waitMs)
{
    if (!m_open)
        return -1;
    const int ready = m_sio.sio_waitinput(m_port, waitMs);
    if (ready <= 0)
        return ready < 0 ? -1 : 0;
    std::uint8_t buf[256];
    int total = 0;
    for (;;) {
        const int n = m_sio.sio_read(m_port, buf, sizeof buf);
        // An error after earlier chunks still hands over the bytes already appended.
        if (n < 0)
            return total > 0 ? total : -1;
        into.insert(into.end(), buf, buf + n);
        total += n;
        // A chunk shorter than the buffer ends the drain: 300 waiting bytes come as 256 then 44,
        // returning 300; exactly 256 reads once more.
        if (n < static_cast<int>(sizeof buf))
            return total;
    }
}

} // namespace kv31
