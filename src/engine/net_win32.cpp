/*
 * Wraps Winsock behind the kv31::net functions: one-time startup, non-blocking TCP sockets,
 * polling, accepting, waiting for a connect, sending, receiving, and turning error codes into
 * tests and text. Winsock needs Startup before any other call here. OpenSocket and Accept set
 * every socket they return to non-blocking, so callers check WouldBlock or InProgress and wait
 * with Poll, PollAll or WaitConnected.
 */
#include "net.h"

#include <cctype>
#include <mutex>

namespace kv31::net {

void Startup()
{
    static std::once_flag once;
    // call_once starts Winsock a single time, even when Startup is called again or from several
    // threads.
    std::call_once(once, [] {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

namespace {
void NonBlocking(Socket s)
{
    u_long on = 1;
    // The header's FIONBIO does not fit the long it is passed as.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
    ::ioctlsocket(s, FIONBIO, &on);
#pragma GCC diagnostic pop
}
} // namespace

Socket OpenSocket(int family)
{
    const Socket s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s != kNoSocket)
        NonBlocking(s);
    return s;
}

void CloseSocket(Socket s)
{
    ::closesocket(s);
}

void NoDelay(Socket s)
{
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int Poll(Socket s, short events, int timeoutMs)
{
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, timeoutMs);
}

int PollAll(PollFd* fds, std::size_t count, int timeoutMs)
{
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}

void ReuseAddress(Socket)
{
}

Socket Accept(Socket listener, sockaddr_storage& peer)
{
    for (;;) {
        // Set again on each pass because accept overwrites it with the peer address's size.
        int length = sizeof peer;
        const Socket s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        // A connection reset before it was taken: the next one.
        if (s == kNoSocket && ::WSAGetLastError() == WSAECONNRESET)
            continue;
        if (s != kNoSocket)
            NonBlocking(s);
        return s;
    }
}

// Before Windows 10 2004 WSAPoll does not report a connect that failed; select does, in its
// exception set.
int WaitConnected(Socket s, int timeoutMs)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // The milliseconds are split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. The result is positive when the socket is writable or in
    // the failed set, and 0 on timeout.
    return ::select(0, nullptr, &writable, &failed, &timeout);
}

int SocketError(Socket s)
{
    int failure = 0;
    int length = sizeof failure;
    // If getsockopt itself fails, that call's error is returned instead of the socket's pending
    // one.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0)
        return ::WSAGetLastError();
    return failure;
}

long Send(Socket s, const std::uint8_t* data, std::size_t size)
{
    return ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
}

long Receive(Socket s, std::uint8_t* data, std::size_t size)
{
    return ::recv(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
}

int LastError()
{
    return ::WSAGetLastError();
}

bool InProgress(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

bool WouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

bool Interrupted(int error)
{
    return error == WSAEINTR;
}

std::string ErrorText(int error)
{
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its pointer through the
    // address passed, so it is freed with LocalFree.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer ? std::string(buffer, n) : "error " + std::to_string(error);
    ::LocalFree(buffer);
    // Trailing line ends, dots and spaces are cut and the first letter lowered: "Access is
    // denied.\r\n" becomes "access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string ResolverText(int code)
{
    return ErrorText(code);
}

} // namespace kv31::net
