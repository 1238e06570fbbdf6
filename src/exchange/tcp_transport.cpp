/*
 * Connects to a gateway by resolving the host and trying each address with a non-blocking connect,
 * polled in 50 ms slices against one shared deadline so the interrupt flag is seen between slices.
 * Write loops on send and waits up to 2 s whenever the socket takes nothing. Read polls once, then
 * drains at most 4096 bytes. Every failure goes through Fail, which stores the message in m_error
 * and closes the socket, so IsOpen turns false and the next Read returns -1.
 */
#include "tcp_transport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv31 {

namespace {

// How long one poll may block before the interrupt flag is looked at again.
constexpr int kSliceMs = 50;
// A frame is a few hundred bytes: a socket that takes none of it for this long is stuck.
constexpr int kWriteWaitMs = 2000;
// One Read hands over at most this much, so a flooding peer cannot grow memory.
constexpr std::size_t kReadCap = 4096;

std::int64_t NowMs()
{
    // A steady clock keeps the deadline unaffected by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The system's words for an errno value, lower case to sit after a colon.
std::string ErrnoText(int error)
{
    char buf[256];
    std::string text = ::strerror_r(error, buf, sizeof buf);
    // Only the first letter is lowered, so "Connection refused" becomes "connection refused".
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace

TcpTransport::TcpTransport(std::string host, int port, int connectTimeoutMs, std::string name)
    : m_host(std::move(host))
    , m_port(port)
    , m_connectTimeoutMs(connectTimeoutMs)
    , m_name(std::move(name))
{
}

TcpTransport::~TcpTransport()
{
    Close();
}

bool TcpTransport::Fail(const std::string& why)
{
    // Fail always returns false, so callers can return its result directly.
    m_error = m_name + ": " + why;
    Close();
    return false;
}

bool TcpTransport::Open(std::string& error)
{
    Close();
    // A new attempt starts with no message, so a stale error from a closed connection is not
    // reported.
    m_error.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service-name lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &list); rc != 0) {
        Fail("cannot find the host " + m_host + " (" + ::gai_strerror(rc) + ")");
        error = m_error;
        return false;
    }
    // One deadline covers all addresses: if the first uses the whole timeout, each later one finds
    // no time left and fails as timed out.
    const std::int64_t deadline = NowMs() + m_connectTimeoutMs;
    std::string why = "no address";
    bool interrupted = false;
    // The loop ends at the first connected socket or once interrupted.
    for (const addrinfo* ai = list; ai && m_fd < 0 && !interrupted; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            why = ErrnoText(errno);
            continue;
        }
        int failure = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
        if (failure == EINPROGRESS) {
            // A timeout is assumed unless poll reports an outcome before the deadline.
            failure = ETIMEDOUT;
            for (std::int64_t left = deadline - NowMs(); left > 0; left = deadline - NowMs()) {
                if (interrupt && interrupt->load()) {
                    interrupted = true;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                // Each wait is cut to one slice so the flag is checked again; 120 ms left polls
                // 50, 50, then 20.
                const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSliceMs)));
                // EINTR just runs the loop again with the time now left.
                if (n < 0 && errno != EINTR) {
                    failure = errno;
                    break;
                }
                if (n > 0) {
                    socklen_t length = sizeof failure;
                    // Writability means the connect has finished; SO_ERROR holds its outcome, 0 on
                    // success.
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
                        failure = errno;
                    break;
                }
            }
        }
        if (failure != 0) {
            ::close(fd);
            // Only the last address's reason survives into the message.
            why = interrupted ? "interrupted while connecting"
                : failure == ETIMEDOUT ? "no connection within " + std::to_string(m_connectTimeoutMs) + " ms"
                                       : ErrnoText(failure);
            continue;
        }
        // Requests are single small frames: send each at once instead of waiting to batch.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Setting m_fd ends the loop; the socket stays non-blocking for Write and Read.
        m_fd = fd;
    }
    ::freeaddrinfo(list);
    if (m_fd < 0) {
        Fail(why);
        error = m_error;
        return false;
    }
    return true;
}

void TcpTransport::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool TcpTransport::Write(const Bytes& frame)
{
    if (m_fd < 0) {
        // An earlier failure's message is kept rather than replaced by "not connected".
        if (m_error.empty())
            m_error = m_name + ": not connected";
        return false;
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal that would end the
        // process.
        const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_fd, POLLOUT, 0};
            // No room within 2 s, or a poll error, fails the transport even when part of the frame
            // has already gone.
            if (::poll(&p, 1, kWriteWaitMs) <= 0)
                return Fail("the connection takes no data");
        } else {
            return Fail(ErrnoText(errno));
        }
    }
    return true;
}

int TcpTransport::Read(Bytes& into, int waitMs)
{
    if (m_fd < 0)
        return -1;
    pollfd p{m_fd, POLLIN, 0};
    // A negative wait is treated as 0: look without blocking.
    const int ready = ::poll(&p, 1, std::max(waitMs, 0));
    if (ready < 0 && errno != EINTR) {
        Fail(ErrnoText(errno));
        return -1;
    }
    // An interrupted poll counts as nothing ready.
    if (ready <= 0)
        return 0;
    std::size_t total = 0;
    std::uint8_t buf[1024];
    // The cap bounds one call: four full 1024-byte chunks reach 4096 and stop, leaving the rest in
    // the socket for the next Read.
    while (total < kReadCap) {
        const ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, kReadCap - total), 0);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the socket is drained for now.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // What came before the end is handed over; the next Read reports the end.
        Fail(n == 0 ? "the gateway closed the connection" : ErrnoText(errno));
        break;
    }
    // Bytes take precedence; -1 only when the connection ended with nothing handed over, 0 when
    // nothing has come yet.
    return total > 0 ? static_cast<int>(total) : m_fd < 0 ? -1 : 0;
}

} // namespace kv31
