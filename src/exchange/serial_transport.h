// The exchange engine's transport over one numbered port of the serial port library.
#pragma once

#include "sio.h"
#include "transport.h"

namespace kv31 {

struct SerialLine {
    int rate = 9600;
    int parity = 0;   // 0 none, 1 odd, 2 even
    int stopBits = 1; // 1 or 2
};

class SerialTransport final : public Transport {
public:
    // `device` names the port in messages.
    SerialTransport(Sio& sio, int port, std::string device, SerialLine line);
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    // Opens and configures, stopping at the first step that fails.
    bool Open(std::string& error) override;
    void Close() override;
    bool IsOpen() const override { return m_open; }
    bool Write(const Bytes& frame) override;
    int Read(Bytes& into, int waitMs) override;
    std::string Name() const override { return m_device; }

    // Changes the line settings; takes effect at the next Open.
    void SetLine(const SerialLine& line) { m_line = line; }
    const SerialLine& Line() const { return m_line; }
    // The library's result of the last failed Open (SIO_BADPARM: the PC cannot use the rate).
    int LastOpenResult() const { return m_lastOpen; }

private:
    Sio& m_sio;
    int m_port;
    std::string m_device;
    SerialLine m_line;
    bool m_open = false;
    int m_lastOpen = SIO_OK;
};

// Why a device did not open, for the user: missing, busy, refused (and how to fix it).
std::string PortErrorText(const std::string& device, int sioResult);

} // namespace kv31
