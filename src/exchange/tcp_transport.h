// The exchange engine's transport over a TCP connection to a gateway (a Modbus TCP gateway or
// a serial device server). Plain blocking-style calls on a non-blocking socket with poll, so
// it needs no event loop and each thread may hold its own.
#pragma once

#include "transport.h"

#include <atomic>
#include <string>

namespace kv31 {

class TcpTransport final : public Transport {
public:
    // `host` is an IPv4 or IPv6 address (without brackets) or a name; `name` names the
    // connection in messages (tcp://HOST:PORT).
    TcpTransport(std::string host, int port, int connectTimeoutMs, std::string name);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // Connects (again), trying each address the host resolves to within the connect timeout.
    bool Open(std::string& error) override;
    void Close() override;
    bool IsOpen() const override { return m_fd >= 0; }
    // A refused, reset or closed connection closes the transport; LastError says why.
    bool Write(const Bytes& frame) override;
    int Read(Bytes& into, int waitMs) override;
    std::string Name() const override { return m_name; }
    std::string LastError() const override { return m_error; }

    // Set from a signal handler: a connect in progress gives up within one slice.
    const std::atomic<bool>* interrupt = nullptr;

private:
    bool Fail(const std::string& why);

    std::string m_host;
    int m_port;
    int m_connectTimeoutMs;
    std::string m_name;
    int m_fd = -1;
    std::string m_error;
};

} // namespace kv31
