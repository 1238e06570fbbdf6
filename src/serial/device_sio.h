// The serial port library over real devices, on the engine's serial transport: the same code
// opens, configures, locks and explains a port for the window as for kv31ctl and the simulator's
// tests (termios on Linux, the Win32 communications API on Windows). Nothing here blocks: a read
// takes what has arrived, a write hands the bytes to the driver and drops what a stalled line
// does not take at once. A device lost while open (a USB adapter pulled out, the far end of a
// pseudo-terminal closed) fails every later read and write of that port.
// An open port holds the UUCP lock of the device its path resolves to (see port_lock.h), as
// kv31ctl's do: a device that another program, or another port of this process, holds through
// any of its names does not open, and neither does one whose lock a running terminal program
// left.
// A port number that stands for a gateway (tcp://, rtu+tcp://, see port_map.h) is served over
// TCP instead (gateway_port.h): it opens when the gateway accepts the connection within the
// connect timeout, its line settings are taken and ignored, and a dropped connection is a
// device lost.
#pragma once

#include "port_map.h"
#include "sio.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DeviceSio : public Sio {
public:
    explicit DeviceSio(PortMap map = PortMap::FromEnvironment());
    ~DeviceSio() override;
    DeviceSio(const DeviceSio&) = delete;
    DeviceSio& operator=(const DeviceSio&) = delete;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int port, int flow) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    int sio_getbaud(int port) override;
    int sio_SetWriteTimeouts(int port, int ms) override;
    int sio_GetWriteTimeouts(int port, int& ms) override;
    int sio_read(int port, std::uint8_t* buf, int len) override;
    int sio_write(int port, const std::uint8_t* buf, int len) override;
    int sio_waitinput(int port, int ms) override;

    const PortMap& Map() const { return m_map; }
    // Why the port number's gateway did not connect at its last open ("tcp://gw:502: connection
    // refused"); empty for a serial port or a gateway that connected.
    std::string GatewayError(int port) const
    {
        const auto it = m_gatewayErrors.find(port);
        return it == m_gatewayErrors.end() ? std::string() : it->second;
    }

    // Port numbers 1..100 that open, ascending, each closed again. Serial ports are tried one
    // after another as cComm::GetComPortList does; gateways connect all at once meanwhile, so
    // gateways that do not answer cost one connect timeout together, not one each.
    std::vector<int> PortsThatOpen();

    // How long a gateway port may take to connect. Starts as KV31_CONNECT_TIMEOUT (ms) from
    // the environment, or kDefaultConnectTimeoutMs.
    void SetConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    int ConnectTimeout() const { return m_connectTimeoutMs; }
    static constexpr int kDefaultConnectTimeoutMs = 3000;
    // KV31_CONNECT_TIMEOUT, or the default (with a warning on stderr for a malformed value).
    static int ConnectTimeoutFromEnvironment();

    // Where ports opened from now on take their lock files. Starts as DefaultLockDirectory().
    void SetLockDirectory(std::string directory) { m_lockDir = std::move(directory); }

private:
    struct Port;
    Port* Find(int port);
    int SetModemLine(int port, bool dtr, int state);

    PortMap m_map;
    std::string m_lockDir;
    int m_connectTimeoutMs = ConnectTimeoutFromEnvironment();
    std::map<int, std::unique_ptr<Port>> m_ports;
    std::map<int, std::string> m_gatewayErrors;
};
