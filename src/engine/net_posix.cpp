/*
 * POSIX versions of the socket helpers declared for both platforms: thin calls to socket, poll,
 * accept4, getsockopt, send and recv, with errors read from errno.
 */
#include "net.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace kv31::net {

// There is nothing to start on POSIX systems, so callers can call it the same way on every system.
void Startup()
{
}

Socket OpenSocket(int family)
{
    // Non-blocking and close-on-exec are set in the same call that creates the socket.
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void CloseSocket(Socket s)
{
    ::close(s);
}

void NoDelay(Socket s)
{
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Poll(Socket s, short events, int timeoutMs)
{
    pollfd p{s, events, 0};
    return ::poll(&p, 1, timeoutMs);
}

int PollAll(PollFd* fds, std::size_t count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

void ReuseAddress(Socket s)
{
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

Socket Accept(Socket listener, sockaddr_storage& peer)
{
    for (;;) {
        socklen_t length = sizeof peer;
        const Socket s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A connection reset before it was taken: the next one.
        if (s == kNoSocket && errno == ECONNABORTED)
            continue;
        return s;
    }
}

int WaitConnected(Socket s, int timeoutMs)
{
    // A non-blocking connect is over when the socket becomes writable; SocketError then tells
    // whether it succeeded.
    return Poll(s, POLLOUT, timeoutMs);
}

int SocketError(Socket s)
{
    int failure = 0;
    socklen_t length = sizeof failure;
    // If the query itself fails, its errno is returned as the connect's error.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
        return errno;
    return failure;
}

long Send(Socket s, const std::uint8_t* data, std::size_t size)
{
    // MSG_NOSIGNAL makes a send on a connection the peer has closed fail with an error instead of
    // raising SIGPIPE.
    return static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
}

long Receive(Socket s, std::uint8_t* data, std::size_t size)
{
    return static_cast<long>(::recv(s, data, size, 0));
}

int LastError()
{
    return errno;
}

bool InProgress(int error)
{
    return error == EINPROGRESS;
}

bool WouldBlock(int error)
{
    // EAGAIN and EWOULDBLOCK may be different values, so both are checked.
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool Interrupted(int error)
{
    return error == EINTR;
}

std::string ErrorText(int error)
{
    char buf[256];
    // Assigned to a string, this is the GNU strerror_r, which returns the text, possibly from a
    // static string rather than buf.
    std::string text = ::strerror_r(error, buf, sizeof buf);
    // Only the first letter is lowered.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string ResolverText(int code)
{
    return ::gai_strerror(code);
}

} // namespace kv31::net
