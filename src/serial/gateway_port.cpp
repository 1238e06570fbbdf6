#include "gateway_port.h"

#include "clock.h"
#include "sio.h"

#include <algorithm>

Bytes MbapRequestOf(const Bytes& rtu, std::uint16_t transaction)
{
    std::optional<modbus::Frame> frame = modbus::DecodeRtu(rtu);
    if (!frame)
        return {};
    frame->transaction = transaction;
    return modbus::EncodeMbap(*frame);
}

void MbapReplies::Feed(const std::uint8_t* data, std::size_t size, Bytes& rtu)
{
    while (size > 0) {
        const std::size_t taken = m_framer.Feed(data, size);
        data += taken;
        size -= taken;
        for (;;) {
            const modbus::StreamFramer::Cut cut = m_framer.Next();
            if (cut.status == modbus::StreamFramer::Status::NeedMore)
                break;
            if (cut.status == modbus::StreamFramer::Status::Invalid) {
                // Nothing after a header of another protocol can be told apart: all of it goes.
                m_framer.DropAll();
                return;
            }
            if (m_client.Take(cut.frame)) {
                const Bytes frame = modbus::EncodeRtu(cut.frame);
                rtu.insert(rtu.end(), frame.begin(), frame.end());
            }
        }
    }
}

GatewayPort::GatewayPort(GatewayAddress address, int connectTimeoutMs)
    : m_address(std::move(address))
    , m_connection(m_address.host, m_address.port, connectTimeoutMs, m_address.Text())
{
    // A write the gateway does not take at once means it has stopped reading: the window must
    // not wait for it.
    m_connection.writeWaitMs = 0;
}

int GatewayPort::Open()
{
    std::string error;
    return m_connection.Open(error) ? SIO_OK : SIO_OPENFAIL;
}

void GatewayPort::Close()
{
    m_connection.Close();
    m_input.clear();
    m_replies.Clear();
}

bool GatewayPort::Pull(int waitMs)
{
    if (m_input.size() >= kBufferCap)
        return true;
    Bytes came;
    const int n = m_connection.Read(came, waitMs);
    if (m_address.mode == GatewayAddress::Mode::ModbusTcp) {
        m_replies.Feed(came.data(), came.size(), m_input);
    } else {
        m_input.insert(m_input.end(), came.begin(), came.end());
    }
    return n >= 0;
}

int GatewayPort::Read(std::uint8_t* buf, int len)
{
    const bool alive = Pull(0);
    // What came before the connection ended is still handed over.
    if (m_input.empty())
        return alive ? 0 : SIO_READFAIL;
    if (len <= 0)
        return 0;
    const std::size_t n = std::min(m_input.size(), static_cast<std::size_t>(len));
    std::copy_n(m_input.begin(), n, buf);
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

int GatewayPort::Write(const std::uint8_t* buf, int len)
{
    if (!m_connection.IsOpen())
        return SIO_WRITEFAIL;
    if (len <= 0)
        return 0;
    Bytes wire(buf, buf + len);
    if (m_address.mode == GatewayAddress::Mode::ModbusTcp) {
        // A frame Modbus TCP cannot carry goes nowhere (a module ignores it on a line).
        wire = m_replies.Request(wire);
        if (wire.empty())
            return len;
    }
    return m_connection.Write(wire) ? len : SIO_WRITEFAIL;
}

int GatewayPort::WaitInput(int ms)
{
    // One slice as long as the whole wait: Pull returns early for what arrives.
    int got = 0;
    WaitInSlices(SteadyMs() + std::max(ms, 0), std::max(ms, 0), [&](int left) {
        const bool alive = Pull(left);
        got = !m_input.empty() ? static_cast<int>(m_input.size()) : alive ? 0 : SIO_READFAIL;
        return got != 0;
    });
    return got;
}
