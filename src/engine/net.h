// The few socket calls the TCP transport and the simulator's gateway make, the same on POSIX
// systems and on Windows (Winsock): descriptors, non-blocking connects, listeners, poll, send
// and receive, and error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace kv31::net {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
using PollFd = WSAPOLLFD;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using PollFd = pollfd;
#endif

// Winsock wants starting once per process; nothing elsewhere.
void Startup();
// A non-blocking stream socket of the family, closed on exec; kNoSocket on failure.
Socket OpenSocket(int family);
void CloseSocket(Socket s);
void NoDelay(Socket s);
// poll on one socket: above 0 when ready, 0 on timeout, negative on error.
int Poll(Socket s, short events, int timeoutMs);
// poll on several sockets (on POSIX systems any descriptors): the number ready, 0 on timeout,
// negative on error.
int PollAll(PollFd* fds, std::size_t count, int timeoutMs);
// Lets a listener bind its port again while connections of an earlier one linger (POSIX
// systems; Windows allows that already, and its SO_REUSEADDR would let others share the port).
void ReuseAddress(Socket s);
// The next connection waiting at a listener, non-blocking (and closed on exec); kNoSocket when
// none waits (or on error: LastError says which).
Socket Accept(Socket listener, sockaddr_storage& peer);
// Waits for a non-blocking connect to end: above 0 when it has (SocketError says how), 0 on
// timeout, negative on error.
int WaitConnected(Socket s, int timeoutMs);
// The error a non-blocking connect ended with (0: connected).
int SocketError(Socket s);
long Send(Socket s, const std::uint8_t* data, std::size_t size);
long Receive(Socket s, std::uint8_t* data, std::size_t size);

// The last socket error (errno, or WSAGetLastError), and what kind it is.
int LastError();
bool InProgress(int error);
bool WouldBlock(int error);
bool Interrupted(int error);
// The system's words for an error, lower case to sit after a colon.
std::string ErrorText(int error);
// The resolver's words for a getaddrinfo failure.
std::string ResolverText(int code);

} // namespace kv31::net
