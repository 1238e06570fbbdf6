#include "gateway_port.h"

#include "sio.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <algorithm>

GatewayPort::GatewayPort(GatewayTarget target)
    : m_target(std::move(target))
{
}

void GatewayPort::StartConnecting(QTcpSocket& socket, const GatewayTarget& target)
{
    // A gateway on the plant network is reached directly, whatever proxy the desktop names.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QString::fromStdString(target.host), static_cast<quint16>(target.port));
}

int GatewayPort::Open(int timeoutMs)
{
    StartConnecting(m_socket, m_target);
    if (!m_socket.waitForConnected(timeoutMs)) {
        m_socket.abort();
        return SIO_OPENFAIL;
    }
    m_socket.setReadBufferSize(kBufferCap);
    // Requests are whole frames: send each at once.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return SIO_OK;
}

void GatewayPort::Close()
{
    m_socket.abort();
    m_input.clear();
}

bool GatewayPort::Connected()
{
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        m_lost = true;
    return !m_lost;
}

void GatewayPort::Pull()
{
    // Outside an event loop this is the only way bytes (and the end of the connection) reach
    // the socket.
    if (m_socket.state() == QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
        m_socket.waitForReadyRead(0);
    std::uint8_t chunk[1024];
    while (static_cast<qint64>(m_input.size()) < kBufferCap && m_socket.bytesAvailable() > 0) {
        const qint64 n = m_socket.read(reinterpret_cast<char*>(chunk), sizeof chunk);
        if (n <= 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        if (m_target.mode == GatewayTarget::Mode::ModbusTcp)
            m_replies.Feed(chunk, size, m_input);
        else
            m_input.insert(m_input.end(), chunk, chunk + size);
    }
}

int GatewayPort::Read(std::uint8_t* buf, int len)
{
    Pull();
    // What came before the connection ended is still handed over.
    if (m_input.empty())
        return Connected() ? 0 : SIO_READFAIL;
    if (len <= 0)
        return 0;
    const std::size_t n = std::min(m_input.size(), static_cast<std::size_t>(len));
    std::copy_n(m_input.begin(), n, buf);
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

int GatewayPort::Write(const std::uint8_t* buf, int len)
{
    if (!Connected())
        return SIO_WRITEFAIL;
    if (len <= 0)
        return 0;
    Bytes wire(buf, buf + len);
    if (m_target.mode == GatewayTarget::Mode::ModbusTcp) {
        wire = mbap::FromRtu(wire, ++m_transaction);
        // A frame Modbus TCP cannot carry goes nowhere, as a module ignores it on a line.
        if (wire.empty())
            return len;
        m_replies.Expect(m_transaction);
    }
    // A gateway that takes nothing for this long is gone.
    if (m_socket.bytesToWrite() + static_cast<qint64>(wire.size()) > kBufferCap) {
        m_lost = true;
        m_socket.abort();
        return SIO_WRITEFAIL;
    }
    if (m_socket.write(reinterpret_cast<const char*>(wire.data()), static_cast<qint64>(wire.size())) < 0) {
        m_lost = true;
        return SIO_WRITEFAIL;
    }
    m_socket.flush();
    return len;
}

int GatewayPort::WaitInput(int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        Pull();
        if (!m_input.empty())
            return static_cast<int>(m_input.size());
        if (!Connected())
            return SIO_READFAIL;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return 0;
        if (m_socket.bytesToWrite() > 0)
            m_socket.waitForBytesWritten(static_cast<int>(left));
        else
            m_socket.waitForReadyRead(static_cast<int>(left));
    }
}
