/*
 * Drives one numbered port through a Sio library. OpenComm turns the window's codes into a
 * PortLine, then opens and configures the port and starts the lent timer. On each tick PollTick
 * appends what arrived to the receive buffer. After EndSilence ms without new bytes it raises
 * OnComm, and the owner takes the bytes with GetData. A failed read or write goes through
 * LoseLink, which stops the timer, closes the port and raises OnLost.
 */
#include "ccomm.h"

#include "numbers.h"

#include <algorithm>
#include <chrono>

cComm::cComm(Sio& sio, TickSource tickCount)
    : m_sio(sio)
    , m_tickCount(std::move(tickCount))
    , m_readBuf(kReadBufSize, 0)
    , m_recvBuf(kRecvBufSize, 0)
{
}

cComm::~cComm()
{
    // The timer is lent: it is only disabled and unhooked, so no tick reaches this object once it
    // is gone.
    if (m_timer) {
        m_timer->SetEnabled(false);
        m_timer->Ticked.Disconnect(m_tickConnection);
    }
    CloseComm();
}

void cComm::InitObject(Timer& oFrmTimer)
{
    // A second call moves polling to the new timer instead of hooking both.
    if (m_timer)
        m_timer->Ticked.Disconnect(m_tickConnection);
    oFrmTimer.SetEnabled(false);
    oFrmTimer.SetInterval(kPollInterval);
    m_timer = &oFrmTimer;
    m_tickConnection = m_timer->Ticked.Connect([this] { PollTick(); });
}

std::int32_t cComm::GetComPortList(std::vector<std::int32_t>& outComPortList)
{
    // Each of ports 1..100 is opened and closed again; only the first `count` entries of the
    // zero-filled list hold ports.
    outComPortList.assign(100, 0);
    std::int32_t count = 0;
    for (std::int32_t port = 1; port <= 100; ++port) {
        if (m_sio.sio_open(port) == 0)
            outComPortList[static_cast<std::size_t>(count++)] = port;
        m_sio.sio_close(port);
    }
    return count;
}

std::int32_t cComm::OpenComm(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit, std::int32_t Parity)
{
    // An open port keeps its settings; nothing below runs.
    if (m_portOpen)
        return 2;
    m_portNo = ComPort;
    m_line.rate = Baudrate;
    // The window's codes, turned into the port's settings here.
    static constexpr kv31::PortStopBits kStopBits[] = {kv31::PortStopBits::One, kv31::PortStopBits::Two};
    static constexpr kv31::PortParity kParities[] = {kv31::PortParity::None, kv31::PortParity::Odd, kv31::PortParity::Even};
    if (StopBit >= 0 && static_cast<std::size_t>(StopBit) < std::size(kStopBits))
        m_line.stopBits = kStopBits[static_cast<std::size_t>(StopBit)];
    if (Parity >= 0 && static_cast<std::size_t>(Parity) < std::size(kParities))
        m_line.parity = kParities[static_cast<std::size_t>(Parity)];
    // The rate is checked before the port is touched, so 3 leaves the port closed and the timer as
    // it was.
    if (BaudCode() == -1)
        return 3;
    if (m_timer)
        m_timer->SetEnabled(false);
    m_refusedConfiguration = false;
    // Closed even when the open failed, so no half-opened handle stays behind.
    if (m_sio.sio_open(m_portNo) != 0) {
        m_sio.sio_close(m_portNo);
        return 1;
    }
    if (!ConfigurePort()) {
        m_sio.sio_close(m_portNo);
        m_refusedConfiguration = true;
        return 1;
    }
    m_portOpen = true;
    // Nothing collected before this open belongs to what comes now.
    m_dataLen = 0;
    m_idle = true;
    if (m_timer)
        m_timer->SetEnabled(true);
    return 0;
}

bool cComm::ConfigurePort()
{
    if (m_sio.sio_ioctl(m_portNo, BaudCode(), ModeWord()) != 0)
        return false;
    if (m_sio.sio_flowctrl(m_portNo, FlowWord()) != 0)
        return false;
    if (m_sio.sio_DTR(m_portNo, m_dtrState) != 0)
        return false;
    // RTS is set only while hardware flow is off.
    if (m_hardwareFlow == 0 && m_sio.sio_RTS(m_portNo, m_rtsState) != 0)
        return false;
    // Standing write time-out: three bit times (milliseconds per bit, at least 1), at least 100 ms.
    const int rate = m_sio.sio_getbaud(m_portNo);
    // At 9600 baud, 1000/9600 rounds to 0, is raised to 1, tripled to 3 and raised to 100 ms.
    double d = rate > 0 ? RoundHalfEven(1000.0 / rate) : 1.0;
    if (d < 1)
        d = 1;
    d *= 3;
    if (d < 100)
        d = 100;
    m_sio.sio_SetWriteTimeouts(m_portNo, static_cast<int>(d));
    return true;
}

void cComm::CloseComm()
{
    // Closes by number even when nothing is open; the library's result is ignored.
    m_sio.sio_close(m_portNo);
    m_portOpen = false;
}

void cComm::DiscardInput()
{
    // Collected bytes are dropped first, even with the port closed.
    m_dataLen = 0;
    m_idle = true;
    if (!m_portOpen)
        return;
    // Bounded: a flooding peer cannot keep us here.
    for (int i = 0; i < 64; ++i)
        if (m_sio.sio_read(m_portNo, m_readBuf.data(), kReadBufSize) <= 0)
            break;
}

void cComm::LoseLink()
{
    // Only an open port is lost, which keeps OnLost to once per loss.
    if (!m_portOpen)
        return;
    if (m_timer)
        m_timer->SetEnabled(false);
    CloseComm();
    m_dataLen = 0;
    m_idle = true;
    OnLost.Raise();
}

bool cComm::SendData(const Bytes& arrData)
{
    int old = 0;
    m_sio.sio_GetWriteTimeouts(m_portNo, old);
    // Room for 512 bit times at the current rate (milliseconds per bit, at least 1).
    const int rate = m_sio.sio_getbaud(m_portNo);
    // At 9600 or 1200 baud a bit is under 1 ms, so the write gets 512 ms; at 300 baud 3.33 ms
    // times 512 rounds to 1707 ms.
    double t = rate > 0 ? 1000.0 / rate : 1.0;
    if (t < 1)
        t = 1;
    m_sio.sio_SetWriteTimeouts(m_portNo, static_cast<int>(RoundHalfEven(t * 256 * 2)));
    const int written = m_sio.sio_write(m_portNo, arrData.data(), static_cast<int>(arrData.size()));
    // Restored before the result is judged, so even a failed write leaves the standing time-out in
    // place.
    m_sio.sio_SetWriteTimeouts(m_portNo, old);
    if (written < 0) {
        LoseLink();
        return false;
    }
    OnSend.Raise(arrData);
    return true;
}

Bytes cComm::GetData()
{
    // With nothing collected, the buffer's first byte is still copied: what an earlier reply left
    // there, or the zero it was filled with.
    const std::size_t count = m_dataLen > 0 ? static_cast<std::size_t>(m_dataLen) : 1;
    Bytes copy(m_recvBuf.begin(), m_recvBuf.begin() + static_cast<std::ptrdiff_t>(count));
    m_dataLen = 0;
    return copy;
}

void cComm::PollTick()
{
    // Reads even with the port closed; a negative result is then ignored because m_portOpen is
    // false.
    const int n = m_sio.sio_read(m_portNo, m_readBuf.data(), kReadBufSize);
    if (n < 0 && m_portOpen) {
        LoseLink();
        return;
    }
    if (n > 0) {
        // Bytes beyond the receive buffer's capacity are dropped until the next GetData.
        const int room = kRecvBufSize - m_dataLen;
        // With 20000 bytes held and 1024 read, room is 480: 480 are kept and 544 dropped.
        const int take = std::min(std::min(n, kReadBufSize), room);
        std::copy_n(m_readBuf.begin(), take, m_recvBuf.begin() + m_dataLen);
        m_dataLen += take;
        m_idle = false;
        m_lastRecvTick = m_tickCount();
    }
    // The unsigned difference survives a wrapping tick count; with the 50 ms poll, OnComm comes
    // between 100 and 150 ms after the last byte.
    if (!m_idle && static_cast<std::uint32_t>(m_tickCount() - m_lastRecvTick) > EndSilence) {
        m_idle = true;
        OnComm.Raise();
    }
}
