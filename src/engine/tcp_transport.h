// The engine's transport over a TCP connection to a gateway (a Modbus TCP gateway or a serial
// device server). Plain blocking-style calls on a non-blocking socket with poll, so it needs no
// event loop and each thread may hold its own. The whole connect, name resolution included,
// ends within the connect timeout.
#pragma once

#include "transport.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kv31 {

// A socket address as the resolver gives it.
struct SocketAddress {
    int family = 0;
    std::vector<unsigned char> bytes; // a sockaddr of that family
};
struct Resolution {
    std::vector<SocketAddress> addresses;
    std::string error; // why there are none
};
// Finds the addresses of a host name; may block for as long as the system's resolver takes.
using Resolver = std::function<Resolution(const std::string& host, int port)>;
// The system's resolver (getaddrinfo).
Resolution SystemResolve(const std::string& host, int port);

class TcpTransport final : public Transport {
public:
    // `host` is an IPv4 or IPv6 address (without brackets) or a name; `name` names the
    // connection in messages (tcp://HOST:PORT).
    TcpTransport(std::string host, int port, int connectTimeoutMs, std::string name);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // Connects (again), trying each address the host resolves to, all within the connect
    // timeout. A name the resolver has not answered for by then fails like an unreachable host.
    bool Open(std::string& error) override;
    void Close() override;
    bool IsOpen() const override;
    // A refused, reset or closed connection closes the transport; LastError says why. A
    // connection that takes none of a frame for writeWaitMs is given up.
    bool Write(const Bytes& frame) override;
    int Read(Bytes& into, int waitMs) override;
    std::string Name() const override { return m_name; }
    std::string LastError() const override { return m_error; }
    // Whether the connection was closed, reset or given up after it had been made (until the
    // next Open or Close).
    bool Lost() const override { return m_dropped; }

    // Set from a signal handler: a connect in progress gives up within one slice.
    const std::atomic<bool>* interrupt = nullptr;
    // How names are resolved (tests give one that never answers).
    Resolver resolver = SystemResolve;
    int writeWaitMs = 2000;

private:
    bool Fail(const std::string& why);
    // The host's addresses within the time left; false with the reason in `why`.
    bool Resolve(std::int64_t deadline, std::vector<SocketAddress>& addresses, std::string& why);
    // Connects to one address by the deadline: 0, or the failure's error number.
    int ConnectOne(const SocketAddress& address, std::int64_t deadline, bool& interrupted);

    std::string m_host;
    int m_port;
    int m_connectTimeoutMs;
    std::string m_name;
    std::intptr_t m_socket = -1;
    std::string m_error;
    bool m_dropped = false;
};

} // namespace kv31
