// The HTTP server (Boost.Beast on one Asio thread): accepts connections on one address, parses
// each request with Beast within the limits, hands it to a Site and writes what the site
// answers; an answer that is an event stream is fed from an EventHub. A client that sends too
// slowly, stops reading or queues too much is dropped; no client holds up another.
#pragma once

#include "events.h"
#include "site.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace web {

struct ServerLimits {
    std::size_t maxHeader = 8 * 1024;   // a request's start line and headers (431 beyond)
    std::size_t maxBody = 1 << 20;      // a request's body (413 beyond)
    // Open connections, event streams included. When all are taken, the one that has waited
    // longest for a request is closed to make room; when none waits, 503.
    int maxConnections = 32;
    int maxStreams = 8;                 // open event streams (503 beyond)
    // For a request's start line and headers to arrive whole, from the connection's start or
    // the end of the answer before: a connection that sends no request is closed.
    std::chrono::milliseconds headTimeout{2000};
    std::chrono::milliseconds requestTimeout{10000}; // for a request's body to arrive whole, and for a write
    std::chrono::milliseconds keepAlive{15000};      // a comment on an idle event stream
    // Events that come within this time of a stream's last write wait and go out together: a
    // busy line (a trend's frames and readings) wakes the server a few times a second instead
    // of once an event. An event after a quiet time goes at once.
    std::chrono::milliseconds eventBatch{50};
};

class Server {
public:
    Server(EventHub& hub, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host (an address as digits, [IPv6], or localhost) and port (0: any
    // free port). False with the reason; `inUse` (when given) tells whether another socket has
    // the address (Windows' 10048 and EADDRINUSE alike).
    bool Listen(const std::string& host, int port, std::string& error, bool* inUse = nullptr);
    // The port listened on.
    int Port() const;
    // Serves until `stop` is set (it is looked at every 250 ms: a signal handler may set it) or
    // Stop() is called.
    void Run(const Site& site, const std::atomic<bool>& stop);
    // Ends Run; from any thread.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace web
