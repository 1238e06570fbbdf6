// The simulator's Ethernet side: modules on one simulated RS-485 line behind a gateway that
// listens for Modbus TCP and RTU over TCP clients. On Linux the server's poll loop asks for its
// sockets and hands back what poll saw, so serial ports and listeners are served together;
// where there are no serial ports to serve (Windows) Run is the loop. Sockets through the
// engine's socket layer, the same on POSIX systems and Windows.
#pragma once

#include "knobs.h"
#include "module.h"
#include "net.h"
#include "tcp_framing.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TcpGateway {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    TcpGateway(Knobs knobs, Log log, Module::Clock moduleClock);
    ~TcpGateway();

    // A module on the line behind every listener.
    void AddModule(const ModuleConfig& config);
    Module* ModuleAt(std::size_t i);
    std::size_t Modules() const { return m_modules.size(); }

    // Listens at "[ADDR:]PORT" (ADDR an IPv4 address or [IPv6]; 127.0.0.1 when left out;
    // PORT 0 picks a free one). `bound` gets the address and port in use, "127.0.0.1:40123".
    bool Listen(tcpgw::Mode mode, const std::string& spec, std::string& bound, std::string& error);
    bool Listening() const { return !m_listeners.empty(); }

    // Appends the sockets to poll and lowers timeoutMs to the next reply due.
    void Prepare(std::vector<kv31::net::PollFd>& fds, Clock::time_point now, int& timeoutMs);
    // Serves what poll saw on the sockets Prepare appended (starting at fds[0]).
    void Service(const kv31::net::PollFd* fds);
    // Serves the listeners alone until `stop` becomes true; checks it at least every 50 ms.
    void Run(const std::atomic<bool>& stop);

    // The line's answer to one RTU frame: every module hears it, the first answer wins.
    std::optional<Bytes> AnswerOnLine(const Bytes& frame);

private:
    struct Client;
    struct Listener;

    void Accept(Listener& listener);
    void ServeClient(Listener& listener, Client& client, short revents);
    void Answer(Listener& listener, Client& client, const tcpgw::Request& request);
    void Flush(Client& client);

    Knobs m_knobs;
    Log m_log;
    Module::Clock m_moduleClock;
    std::vector<std::unique_ptr<Module>> m_modules;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    int m_replies = 0;
};
