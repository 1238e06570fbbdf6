// TCP on the loopback address for gateway tests: a listener at a free port, and a gateway
// that never completes a connection.
#pragma once

#include "fd.h"
#include "wait_for.h"

#include <arpa/inet.h>
#include <functional>
#include <poll.h>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Reads from a socket until `enough` holds for what came, the connection ends, or nothing comes
// for `watchdogMs` (a test's guard against hanging, not a bound on the time it takes).
inline std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough, int watchdogMs)
{
    std::string text;
    char buffer[4096];
    while (!enough(text)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, watchdogMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1 at a free port.
class Listener {
public:
    explicit Listener(int backlog = 8)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a = LoopbackAddress(0);
        socklen_t length = sizeof a;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd.get(), backlog) != 0
            || ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(a.sin_port);
    }
    int Socket() const { return m_fd.get(); }
    int Port() const { return m_port; }
    int Accept() { return ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC); }
    // Whether the kernel's queue of connections waiting to be accepted is full, so that it
    // drops every further attempt (the listening socket's TCP_INFO counts them).
    bool QueueFull() const
    {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(m_fd.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    }

private:
    Fd m_fd;
    int m_port = 0;
};

// A free port with nothing listening on it.
inline int ClosedPort()
{
    Listener l;
    return l.Port();
}

// A gateway that never completes a connection: its listener's one-place queue holds a
// connection nobody accepts, so the kernel drops every further attempt and the caller waits
// out its connect timeout. Made only once the kernel counts the queue full.
class SilentGateway {
public:
    SilentGateway()
    {
        const sockaddr_in a = LoopbackAddress(m_listener.Port());
        (void)::connect(m_filler.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (!WaitFor([this] { return m_listener.QueueFull(); }))
            throw std::runtime_error("the silent gateway's queue never filled");
    }
    int Port() const { return m_listener.Port(); }

private:
    Listener m_listener{0};
    Fd m_filler{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
};
