#include "qt_sio.h"

#include "gateway_port.h"
#include "port_lock.h"

#include <QPointer>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/ioctl.h>
#endif

struct QtSio::Port {
    explicit Port(std::string lockDir)
        : lock(std::move(lockDir))
    {
    }
    PortLock lock; // released after the device closes: declared before it
    QSerialPort serial;
    std::unique_ptr<GatewayPort> gateway; // instead of the device, for a gateway's number
    int gatewayRate = 9600;               // the rate last set, for sio_getbaud alone
    int writeTimeout = 500;
    bool lost = false;
    unsigned writeGeneration = 0;
};

namespace {

bool IsLinkLoss(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ReadError || error == QSerialPort::WriteError || error == QSerialPort::ResourceError;
}

// A device without modem-control lines (a pseudo-terminal) refuses the line ioctls with
// ENOTTY or EINVAL; there is simply nothing to switch there.
bool HasNoModemLines(QSerialPort& serial)
{
#ifdef Q_OS_UNIX
    int bits = 0;
    if (::ioctl(static_cast<int>(serial.handle()), TIOCMGET, &bits) == -1)
        return errno == ENOTTY || errno == EINVAL;
#else
    Q_UNUSED(serial);
#endif
    return false;
}

} // namespace

QtSio::QtSio(PortMap map, QObject* parent)
    : QObject(parent)
    , m_map(std::move(map))
    , m_lockDir(DefaultLockDirectory())
{
}

QtSio::~QtSio() = default;

QtSio::Port* QtSio::Find(int port)
{
    const auto it = m_ports.find(port);
    return it == m_ports.end() ? nullptr : it->second.get();
}

int QtSio::ConnectTimeoutFromEnvironment()
{
    const char* value = std::getenv("KV31_CONNECT_TIMEOUT");
    if (!value || !*value)
        return kDefaultConnectTimeoutMs;
    const std::string_view text(value);
    int ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 600000) {
        std::cerr << "warning: KV31_CONNECT_TIMEOUT: \"" << text << "\" is no time from 1 to 600000 ms; using "
                  << kDefaultConnectTimeoutMs << '\n';
        return kDefaultConnectTimeoutMs;
    }
    return ms;
}

std::vector<int> QtSio::PortsThatOpen()
{
    // Every gateway connects on a thread of its own while the serial ports are tried, so those
    // that do not answer cost one connect timeout together, not one each.
    std::vector<int> gateways;
    for (int port = 1; port <= 100; ++port)
        if (m_map.GatewayOf(port))
            gateways.push_back(port);
    std::vector<char> reached(gateways.size(), 0);
    std::vector<std::thread> tries;
    for (std::size_t i = 0; i < gateways.size(); ++i) {
        tries.emplace_back([this, &reached, i, port = gateways[i]] {
            GatewayPort gateway(*m_map.GatewayOf(port), m_connectTimeoutMs);
            reached[i] = gateway.Open() == SIO_OK;
        });
    }
    std::vector<int> found;
    for (int port = 1; port <= 100; ++port) {
        if (m_map.GatewayOf(port) || m_map.DeviceOf(port).empty())
            continue;
        if (sio_open(port) == SIO_OK)
            found.push_back(port);
        sio_close(port);
    }
    for (std::thread& t : tries)
        t.join();
    for (std::size_t i = 0; i < gateways.size(); ++i)
        if (reached[i])
            found.push_back(gateways[i]);
    std::sort(found.begin(), found.end());
    return found;
}

int QtSio::sio_open(int port)
{
    const std::string device = m_map.DeviceOf(port);
    if (device.empty())
        return SIO_BADPORT;
    if (Find(port))
        return SIO_OPENFAIL;
    if (IsGatewayText(device)) {
        const std::optional<GatewayAddress> target = m_map.GatewayOf(port);
        if (!target)
            return SIO_BADPORT;
        auto p = std::make_unique<Port>(std::string());
        p->gateway = std::make_unique<GatewayPort>(*target, m_connectTimeoutMs);
        const int opened = p->gateway->Open();
        m_gatewayErrors[port] = opened == SIO_OK ? std::string() : p->gateway->LastError();
        if (opened == SIO_OK)
            m_ports[port] = std::move(p);
        return opened;
    }

    // Qt locks the path it is given, and takes a terminal program's lock of a live process for
    // stale and deletes it: look at the locks of the resolved device, and of the given name,
    // before Qt does, then lock the resolved device once the open went through.
    auto p = std::make_unique<Port>(m_lockDir);
    const std::string resolved = ResolveDevicePath(device);
    if (p->lock.HeldByOther(resolved) || (LockFileName(device) != LockFileName(resolved) && p->lock.HeldByOther(device)))
        return SIO_OPENFAIL;
    p->serial.setPortName(QString::fromStdString(device));
    if (!p->serial.open(QIODevice::ReadWrite))
        return p->serial.error() == QSerialPort::DeviceNotFoundError ? SIO_BADPORT : SIO_OPENFAIL;
    if (!p->lock.Acquire(resolved, device)) {
        p->serial.close();
        return SIO_OPENFAIL;
    }
    p->serial.setReadBufferSize(kReadBufferCap);

    Port* raw = p.get();
    connect(&raw->serial, &QSerialPort::errorOccurred, this, [raw](QSerialPort::SerialPortError error) {
        if (!IsLinkLoss(error) || raw->lost)
            return;
        // Qt keeps reporting a vanished device as fast as it can while the port stays open:
        // close it as soon as control returns to the event loop.
        raw->lost = true;
        QPointer<QSerialPort> serial(&raw->serial);
        QMetaObject::invokeMethod(
            &raw->serial,
            [serial] {
                if (serial && serial->isOpen())
                    serial->close();
            },
            Qt::QueuedConnection);
    });
    m_ports[port] = std::move(p);
    return SIO_OK;
}

int QtSio::sio_close(int port)
{
    const auto it = m_ports.find(port);
    if (it == m_ports.end())
        return SIO_BADPORT;
    if (it->second->gateway)
        it->second->gateway->Close();
    if (it->second->serial.isOpen())
        it->second->serial.close();
    it->second->lock.Release();
    m_ports.erase(it);
    return SIO_OK;
}

int QtSio::sio_ioctl(int port, int baudCode, int mode)
{
    Port* p = Find(port);
    if (!p || p->lost)
        return SIO_BADPORT;
    const int rate = RateOfBaudCode(baudCode);
    if (rate <= 0)
        return SIO_BADPARM;
    if (p->gateway) {
        // Rate, parity and stop bits are the gateway's own business on its serial side.
        p->gatewayRate = rate;
        return SIO_OK;
    }

    QSerialPort::Parity parity = QSerialPort::NoParity;
    switch (mode & SioMode::PARITY_MASK) {
    case SioMode::P_NONE: parity = QSerialPort::NoParity; break;
    case SioMode::P_ODD: parity = QSerialPort::OddParity; break;
    case SioMode::P_EVEN: parity = QSerialPort::EvenParity; break;
    case SioMode::P_MRK: parity = QSerialPort::MarkParity; break;
    case SioMode::P_SPC: parity = QSerialPort::SpaceParity; break;
    default: return SIO_BADPARM;
    }
    const auto dataBits = static_cast<QSerialPort::DataBits>(5 + (mode & SioMode::DATA_MASK));
    const auto stopBits = (mode & SioMode::STOP_MASK) ? QSerialPort::TwoStop : QSerialPort::OneStop;

    if (!p->serial.setBaudRate(rate) || !p->serial.setStopBits(stopBits))
        return SIO_BADPARM;
    // A pseudo-terminal keeps rate and stop bits but always carries 8 data bits without
    // parity; there the other two have nothing to act on and are not an error.
    const bool framing = p->serial.setDataBits(dataBits) && p->serial.setParity(parity);
    if (!framing && !HasNoModemLines(p->serial))
        return SIO_BADPARM;
    p->serial.clearError();
    return SIO_OK;
}

int QtSio::sio_flowctrl(int port, int flow)
{
    Port* p = Find(port);
    if (!p || p->lost)
        return SIO_BADPORT;
    if (p->gateway)
        return SIO_OK;
    QSerialPort::FlowControl control = QSerialPort::NoFlowControl;
    if (flow == 0)
        control = QSerialPort::NoFlowControl;
    else if (flow == SioMode::CTS_RTS)
        control = QSerialPort::HardwareControl;
    else if (flow == SioMode::XON_XOFF)
        control = QSerialPort::SoftwareControl;
    else
        return SIO_BADPARM;
    return p->serial.setFlowControl(control) ? SIO_OK : SIO_BADPARM;
}

int QtSio::SetModemLine(int port, bool dtr, int state)
{
    Port* p = Find(port);
    if (!p || p->lost)
        return SIO_BADPORT;
    if (p->gateway)
        return SIO_OK;
    const bool on = state != 0;
    const bool ok = dtr ? p->serial.setDataTerminalReady(on) : p->serial.setRequestToSend(on);
    if (ok)
        return SIO_OK;
    if (HasNoModemLines(p->serial)) {
        p->serial.clearError();
        return SIO_OK;
    }
    return SIO_BADPARM;
}

int QtSio::sio_DTR(int port, int state)
{
    return SetModemLine(port, true, state);
}

int QtSio::sio_RTS(int port, int state)
{
    return SetModemLine(port, false, state);
}

int QtSio::sio_getbaud(int port)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gatewayRate;
    return static_cast<int>(p->serial.baudRate());
}

int QtSio::sio_SetWriteTimeouts(int port, int ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    p->writeTimeout = ms;
    return SIO_OK;
}

int QtSio::sio_GetWriteTimeouts(int port, int& ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    ms = p->writeTimeout;
    return SIO_OK;
}

int QtSio::sio_read(int port, std::uint8_t* buf, int len)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->Read(buf, len);
    if (p->lost || !p->serial.isOpen()) {
        if (p->serial.isOpen())
            p->serial.close();
        return SIO_READFAIL;
    }
    if (len <= 0)
        return 0;
    // Pull in whatever the driver holds, without waiting; outside an event loop this is
    // the only way bytes reach Qt's buffer.
    if (p->serial.bytesAvailable() == 0) {
        p->serial.waitForReadyRead(0);
        if (p->serial.error() == QSerialPort::TimeoutError)
            p->serial.clearError();
    }
    if (p->lost) {
        p->serial.close();
        return SIO_READFAIL;
    }
    const qint64 n = p->serial.read(reinterpret_cast<char*>(buf), len);
    return n < 0 ? SIO_READFAIL : static_cast<int>(n);
}

int QtSio::sio_waitinput(int port, int ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->WaitInput(ms);
    if (p->lost || !p->serial.isOpen())
        return SIO_READFAIL;
    if (p->serial.bytesAvailable() > 0)
        return static_cast<int>(p->serial.bytesAvailable());
    if (p->serial.bytesToWrite() > 0)
        p->serial.waitForBytesWritten(ms);
    if (p->serial.bytesAvailable() == 0 && !p->serial.waitForReadyRead(ms)) {
        if (p->lost)
            return SIO_READFAIL;
        if (p->serial.error() == QSerialPort::TimeoutError)
            p->serial.clearError();
        return 0;
    }
    return static_cast<int>(p->serial.bytesAvailable());
}

int QtSio::sio_write(int port, const std::uint8_t* buf, int len)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->Write(buf, len);
    if (p->lost || !p->serial.isOpen())
        return SIO_WRITEFAIL;
    if (len <= 0)
        return 0;
    const qint64 n = p->serial.write(reinterpret_cast<const char*>(buf), len);
    if (n < 0)
        return SIO_WRITEFAIL;
    p->serial.flush();
    if (p->serial.bytesToWrite() > 0) {
        // What the line has not taken within the write time-out is discarded, so a stalled
        // line cannot pile up frames.
        const unsigned generation = ++p->writeGeneration;
        QPointer<QSerialPort> serial(&p->serial);
        QTimer::singleShot(p->writeTimeout, &p->serial, [p, serial, generation] {
            if (serial && p->writeGeneration == generation && serial->isOpen() && serial->bytesToWrite() > 0)
                serial->clear(QSerialPort::Output);
        });
    }
    return static_cast<int>(n);
}
