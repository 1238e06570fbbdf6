#include "device_sio.h"

#include "gateway_port.h"
#include "port_access.h"
#include "port_lock.h"
#include "serial_transport.h"
#include "text.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

struct DeviceSio::Port {
    std::unique_ptr<kv31::SerialTransport> serial;
    std::unique_ptr<GatewayPort> gateway; // instead of the device, for a gateway's number
    int gatewayRate = 9600;               // the rate last set, for sio_getbaud alone
    int writeTimeout = 500;
    // What the last read of the device brought and the reader has not taken yet. It is read
    // again only once empty, so a flood stays in the driver's bounded buffer, not here.
    Bytes input;
    std::size_t taken = 0;
};

DeviceSio::DeviceSio(PortMap map)
    : m_map(std::move(map))
    , m_lockDir(DefaultLockDirectory())
{
}

DeviceSio::~DeviceSio() = default;

DeviceSio::Port* DeviceSio::Find(int port)
{
    const auto it = m_ports.find(port);
    return it == m_ports.end() ? nullptr : it->second.get();
}

int DeviceSio::ConnectTimeoutFromEnvironment()
{
    const char* value = std::getenv("KV31_CONNECT_TIMEOUT");
    if (!value || !*value)
        return kDefaultConnectTimeoutMs;
    const std::string_view text(value);
    const auto ms = ParseWhole(text, 1, 600000);
    if (!ms) {
        std::cerr << "warning: KV31_CONNECT_TIMEOUT: \"" << text << "\" is no time from 1 to 600000 ms; using "
                  << kDefaultConnectTimeoutMs << '\n';
        return kDefaultConnectTimeoutMs;
    }
    return static_cast<int>(*ms);
}

std::vector<int> DeviceSio::PortsThatOpen()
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

int DeviceSio::sio_open(int port)
{
    const std::string device = m_map.DeviceOf(port);
    if (device.empty())
        return SIO_BADPORT;
    if (Find(port))
        return SIO_OPENFAIL;
    auto p = std::make_unique<Port>();
    if (IsGatewayText(device)) {
        const std::optional<GatewayAddress> target = m_map.GatewayOf(port);
        if (!target)
            return SIO_BADPORT;
        p->gateway = std::make_unique<GatewayPort>(*target, m_connectTimeoutMs);
        const int opened = p->gateway->Open();
        m_gatewayErrors[port] = opened == SIO_OK ? std::string() : p->gateway->LastError();
        if (opened == SIO_OK)
            m_ports[port] = std::move(p);
        return opened;
    }

    // Opened at 9600 8N1 until sio_ioctl sets the line; a stalled line never holds up a write.
    p->serial = std::make_unique<kv31::SerialTransport>(device, kv31::PortLine{}, m_lockDir);
    p->serial->SetWriteWait(0);
    std::string error;
    if (!p->serial->Open(error))
        return ClassifyOpenFailure(device).state == PortState::Missing ? SIO_BADPORT : SIO_OPENFAIL;
    m_ports[port] = std::move(p);
    return SIO_OK;
}

int DeviceSio::sio_close(int port)
{
    const auto it = m_ports.find(port);
    if (it == m_ports.end())
        return SIO_BADPORT;
    if (it->second->gateway)
        it->second->gateway->Close();
    if (it->second->serial)
        it->second->serial->Close(); // the device, then its lock
    m_ports.erase(it);
    return SIO_OK;
}

int DeviceSio::sio_ioctl(int port, int baudCode, int mode)
{
    Port* p = Find(port);
    if (!p || (p->serial && p->serial->Lost()))
        return SIO_BADPORT;
    const std::optional<kv31::PortLine> line = LineOfSio(baudCode, mode);
    if (!line)
        return SIO_BADPARM;
    if (p->gateway) {
        // Rate, parity and stop bits are the gateway's own business on its serial side.
        p->gatewayRate = line->rate;
        return SIO_OK;
    }
    return p->serial->Reconfigure(*line) ? SIO_OK : SIO_BADPARM;
}

int DeviceSio::sio_flowctrl(int port, int flow)
{
    Port* p = Find(port);
    if (!p || (p->serial && p->serial->Lost()))
        return SIO_BADPORT;
    // A module's line has no flow control, and the transport sets none.
    return p->gateway || flow == 0 ? SIO_OK : SIO_BADPARM;
}

int DeviceSio::SetModemLine(int port, bool dtr, int state)
{
    Port* p = Find(port);
    if (!p || (p->serial && p->serial->Lost()))
        return SIO_BADPORT;
    if (p->gateway)
        return SIO_OK;
    using Line = kv31::SerialTransport::ModemLine;
    return p->serial->SetModemLine(dtr ? Line::Dtr : Line::Rts, state != 0) ? SIO_OK : SIO_BADPARM;
}

int DeviceSio::sio_DTR(int port, int state)
{
    return SetModemLine(port, true, state);
}

int DeviceSio::sio_RTS(int port, int state)
{
    return SetModemLine(port, false, state);
}

int DeviceSio::sio_getbaud(int port)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    return p->gateway ? p->gatewayRate : p->serial->Line().rate;
}

int DeviceSio::sio_SetWriteTimeouts(int port, int ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    p->writeTimeout = ms;
    return SIO_OK;
}

int DeviceSio::sio_GetWriteTimeouts(int port, int& ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    ms = p->writeTimeout;
    return SIO_OK;
}

int DeviceSio::sio_read(int port, std::uint8_t* buf, int len)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->Read(buf, len);
    if (p->taken == p->input.size()) {
        p->input.clear();
        p->taken = 0;
        if (p->serial->Read(p->input, 0) < 0)
            return SIO_READFAIL;
    }
    if (len <= 0)
        return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(len), p->input.size() - p->taken);
    std::copy_n(p->input.begin() + static_cast<std::ptrdiff_t>(p->taken), n, buf);
    p->taken += n;
    return static_cast<int>(n);
}

int DeviceSio::sio_waitinput(int port, int ms)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->WaitInput(ms);
    if (p->taken == p->input.size()) {
        p->input.clear();
        p->taken = 0;
        if (p->serial->Read(p->input, ms) < 0)
            return SIO_READFAIL;
    }
    return static_cast<int>(p->input.size() - p->taken);
}

int DeviceSio::sio_write(int port, const std::uint8_t* buf, int len)
{
    Port* p = Find(port);
    if (!p)
        return SIO_BADPORT;
    if (p->gateway)
        return p->gateway->Write(buf, len);
    if (len <= 0)
        return p->serial->Lost() ? SIO_WRITEFAIL : 0;
    // What a stalled line does not take is dropped, so it cannot pile up frames; only a device
    // that went away fails.
    if (!p->serial->Write(Bytes(buf, buf + len)) && (p->serial->Lost() || !p->serial->IsOpen()))
        return SIO_WRITEFAIL;
    return len;
}
