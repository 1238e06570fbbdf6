/*
 * Connects to a gateway over TCP and moves bytes through a non-blocking socket with poll waits.
 * Open resolves the host (a literal address at once, a name on a detached thread), then tries each
 * address with ConnectOne, all against one deadline taken from the connect timeout. Write and Read
 * work on m_socket. Every failure passes through Fail, which records the reason, closes the socket
 * and sets m_dropped only if a connection had been made.
 */
#include "tcp_transport.h"

#include "clock.h"
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace kv31 {

namespace {

// How long one poll may block before the interrupt flag is looked at again.
constexpr int kSliceMs = 50;
// One Read hands over at most this much, so a flooding peer cannot grow memory.
constexpr std::size_t kReadCap = 4096;

// The port always goes as a number (AI_NUMERICSERV), and callers may add AI_NUMERICHOST to accept
// only literal addresses. Each sockaddr is copied into its own bytes so the list can be freed
// before returning.
Resolution Lookup(const std::string& host, int port, int flags)
{
    net::Startup();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    Resolution r;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
        r.error = net::ResolverText(rc);
        return r;
    }
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
        r.addresses.push_back({ai->ai_family, std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen)});
    }
    ::freeaddrinfo(list);
    if (r.addresses.empty())
        r.error = "no address";
    return r;
}

// A resolution running on a thread of its own, which the waiter may leave behind: whatever
// finishes last frees it.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Resolution result;
};

} // namespace

Resolution SystemResolve(const std::string& host, int port)
{
    return Lookup(host, port, 0);
}

TcpTransport::TcpTransport(std::string host, int port, int connectTimeoutMs, std::string name)
    : m_host(std::move(host))
    , m_port(port)
    , m_connectTimeoutMs(connectTimeoutMs)
    , m_name(std::move(name))
{
    net::Startup();
}

TcpTransport::~TcpTransport()
{
    Close();
}

bool TcpTransport::IsOpen() const
{
    return m_socket != -1;
}

bool TcpTransport::Fail(const std::string& why)
{
    m_error = m_name + ": " + why;
    // Taken before Close, which resets both m_socket and m_dropped.
    const bool connected = m_socket != -1;
    Close();
    m_dropped = connected;
    return false;
}

bool TcpTransport::Resolve(std::int64_t deadline, std::vector<SocketAddress>& addresses, std::string& why)
{
    // An address needs no resolver.
    Resolution numeric = Lookup(m_host, m_port, AI_NUMERICHOST);
    // A literal IPv4 or IPv6 address needs no thread; a name yields nothing here and goes on to
    // the resolver.
    if (!numeric.addresses.empty()) {
        addresses = std::move(numeric.addresses);
        return true;
    }
    auto pending = std::make_shared<Pending>();
    // The thread holds copies of the resolver, host and port and a share of pending, so it may
    // outlive this call and the transport itself; whichever drops the last share frees the result.
    std::thread([pending, resolve = resolver, host = m_host, port = m_port] {
        Resolution r = resolve(host, port);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(r);
        pending->finished = true;
        pending->done.notify_all();
    }).detach();
    // wait_for releases the lock while blocked so the thread can publish its result, and slices of
    // kSliceMs let an interrupt be seen within one slice.
    std::unique_lock lock(pending->mutex);
    const auto interrupted = [this] { return interrupt && interrupt->load(); };
    WaitInSlices(deadline, kSliceMs, [&](int ms) {
        if (!pending->finished && !interrupted())
            pending->done.wait_for(lock, std::chrono::milliseconds(ms));
        return pending->finished || interrupted();
    });
    if (!pending->finished) {
        why = interrupted() ? "interrupted while connecting"
                            : "cannot find the host " + m_host + " within " + std::to_string(m_connectTimeoutMs) + " ms";
        return false;
    }
    if (pending->result.addresses.empty()) {
        why = "cannot find the host " + m_host + " (" + pending->result.error + ")";
        return false;
    }
    addresses = std::move(pending->result.addresses);
    return true;
}

int TcpTransport::ConnectOne(const SocketAddress& address, std::int64_t deadline, bool& interrupted)
{
    const net::Socket s = net::OpenSocket(address.family);
    if (s == net::kNoSocket)
        return net::LastError();
    int failure = ::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<socklen_t>(address.bytes.size())) == 0
                    ? 0
                    : net::LastError();
    // failure starts as ETIMEDOUT so that a deadline passed while waiting keeps that reason. Once
    // WaitConnected reports the socket ready, its pending error (0 on success) replaces it, and a
    // poll broken by a signal just waits again.
    if (net::InProgress(failure)) {
        failure = ETIMEDOUT;
        WaitInSlices(deadline, kSliceMs, [&](int ms) {
            if (interrupt && interrupt->load()) {
                interrupted = true;
                return true;
            }
            const int n = net::WaitConnected(s, ms);
            if (n > 0) {
                failure = net::SocketError(s);
                return true;
            }
            if (n < 0 && !net::Interrupted(net::LastError())) {
                failure = net::LastError();
                return true;
            }
            return false;
        });
    }
    // Any failure or interrupt closes the new socket and returns a nonzero number, so m_socket
    // stays -1.
    if (failure != 0 || interrupted) {
        net::CloseSocket(s);
        return failure != 0 ? failure : ETIMEDOUT;
    }
    // Requests are single small frames: send each at once instead of waiting to batch.
    net::NoDelay(s);
    m_socket = static_cast<std::intptr_t>(s);
    return 0;
}

bool TcpTransport::Open(std::string& error)
{
    Close();
    m_error.clear();
    // One deadline covers resolution and every address: with 3000 ms and a name resolved in 1000
    // ms, all connect attempts share the remaining 2000 ms.
    const std::int64_t deadline = SteadyMs() + m_connectTimeoutMs;
    std::vector<SocketAddress> addresses;
    std::string why;
    if (!Resolve(deadline, addresses, why)) {
        Fail(why);
        error = m_error;
        return false;
    }
    bool interrupted = false;
    // why keeps the reason of the last address tried, and an interrupt stops the loop. With no
    // socket open, Fail leaves Lost false.
    for (const SocketAddress& address : addresses) {
        const int failure = ConnectOne(address, deadline, interrupted);
        if (failure == 0)
            return true;
        why = interrupted ? "interrupted while connecting"
            : failure == ETIMEDOUT ? "no connection within " + std::to_string(m_connectTimeoutMs) + " ms"
                                   : net::ErrorText(failure);
        if (interrupted)
            break;
    }
    Fail(why);
    error = m_error;
    return false;
}

void TcpTransport::Close()
{
    m_dropped = false;
    if (m_socket != -1)
        net::CloseSocket(static_cast<net::Socket>(m_socket));
    m_socket = -1;
}

bool TcpTransport::Write(const Bytes& frame)
{
    if (m_socket == -1) {
        if (m_error.empty())
            m_error = m_name + ": not connected";
        return false;
    }
    const auto s = static_cast<net::Socket>(m_socket);
    std::size_t sent = 0;
    // Send may take part of the frame. The loop resumes at the first unsent byte, retries after a
    // signal, and with a full send buffer waits up to writeWaitMs for room.
    while (sent < frame.size()) {
        const long n = net::Send(s, frame.data() + sent, frame.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int e = net::LastError();
        if (n < 0 && net::Interrupted(e))
            continue;
        if (n < 0 && net::WouldBlock(e)) {
            if (net::Poll(s, POLLOUT, writeWaitMs) <= 0)
                return Fail("the connection takes no data");
            continue;
        }
        return Fail(net::ErrorText(e));
    }
    return true;
}

int TcpTransport::Read(Bytes& into, int waitMs)
{
    if (m_socket == -1)
        return -1;
    const auto s = static_cast<net::Socket>(m_socket);
    // A negative waitMs becomes 0, a plain check, since poll waits forever on a negative timeout.
    const int ready = net::Poll(s, POLLIN, std::max(waitMs, 0));
    if (ready < 0 && !net::Interrupted(net::LastError())) {
        Fail(net::ErrorText(net::LastError()));
        return -1;
    }
    if (ready <= 0)
        return 0;
    std::size_t total = 0;
    std::uint8_t buf[1024];
    // Drains in 1024-byte pieces until the socket would block or kReadCap is reached: with 5000
    // bytes waiting, 4096 are handed over and the rest waits for the next Read.
    while (total < kReadCap) {
        const long n = net::Receive(s, buf, std::min(sizeof buf, kReadCap - total));
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            total += static_cast<std::size_t>(n);
            continue;
        }
        const int e = net::LastError();
        if (n < 0 && net::Interrupted(e))
            continue;
        if (n < 0 && net::WouldBlock(e))
            break;
        // What came before the end is handed over; the next Read reports the end.
        Fail(n == 0 ? "the gateway closed the connection" : net::ErrorText(e));
        break;
    }
    // 300 bytes followed by a close return 300 with the socket already closed, and the next Read
    // returns -1.
    return total > 0 ? static_cast<int>(total) : m_socket == -1 ? -1 : 0;
}

} // namespace kv31
