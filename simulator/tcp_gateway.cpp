#include "tcp_gateway.h"

#include "line_timing.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

namespace net = kv31::net;

namespace {

// Replies queued for one client before its requests are left unread: a client that sends
// without reading stalls itself, not the simulator's memory.
constexpr std::size_t kMaxPendingOut = 4096;
// Connections taken per listener and turn of the loop, so a flood cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// Connections the kernel holds until they are taken: a burst of clients is refused at once
// instead of waiting out SYN retries.
constexpr int kBacklog = 1024;

std::string AddressText(const sockaddr_storage& addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// "[ADDR:]PORT" as a socket address; the loopback address when ADDR is left out.
bool ParseListenSpec(const std::string& spec, sockaddr_storage& out, socklen_t& length, std::string& error)
{
    std::string host = "127.0.0.1";
    std::string port = spec;
    bool v6 = false;
    if (!spec.empty() && spec[0] == '[') {
        const auto close = spec.find("]:");
        if (close == std::string::npos) {
            error = "expected [IPv6]:PORT";
            return false;
        }
        host = spec.substr(1, close - 1);
        port = spec.substr(close + 2);
        v6 = true;
    } else if (const auto colon = spec.rfind(':'); colon != std::string::npos) {
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets: [" + host + "]:" + port;
            return false;
        }
    }
    const std::optional<long long> number = ParseWhole(port, 0, 65535);
    if (!number || port[0] == '-') {
        error = "bad port \"" + port + "\" (0..65535)";
        return false;
    }
    out = {};
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(*number));
        if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
            error = "bad IPv6 address \"" + host + "\"";
            return false;
        }
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(*number));
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
            error = "bad IPv4 address \"" + host + "\" (numbers only; IPv6 as [ADDR]:PORT)";
            return false;
        }
        length = sizeof a;
    }
    return true;
}

// The last socket error in words.
std::string LastErrorText()
{
    return net::ErrorText(net::LastError());
}

} // namespace

struct TcpGateway::Client {
    explicit Client(tcpgw::Mode mode)
        : framer(mode)
    {
    }
    ~Client()
    {
        if (fd != net::kNoSocket)
            net::CloseSocket(fd);
    }

    net::Socket fd = net::kNoSocket;
    std::string name;
    tcpgw::RequestStream framer;
    std::deque<line::Piece> scheduled; // reply pieces in order, each sent once due
    Bytes unsent;                      // due, not yet taken by the socket
    std::size_t pendingOut = 0;        // bytes in scheduled and unsent
    Clock::time_point lineFree{};      // when the last reply queued has been handed over
    Clock::time_point lastActive{};    // when it connected, last sent a byte or last took one
    bool peerDone = false;             // the client sent its last byte; close once answered
    bool dead = false;
};

struct TcpGateway::Listener {
    ~Listener()
    {
        if (fd != net::kNoSocket)
            net::CloseSocket(fd);
    }

    net::Socket fd = net::kNoSocket;
    tcpgw::Mode mode = tcpgw::Mode::ModbusTcp;
    std::string name;
    std::vector<std::unique_ptr<Client>> clients;
    unsigned long accepted = 0;
    unsigned long refused = 0;
};

TcpGateway::TcpGateway(Knobs knobs, Log log, Module::Clock moduleClock)
    : m_knobs(knobs)
    , m_log(std::move(log))
    , m_moduleClock(std::move(moduleClock))
{
}

TcpGateway::~TcpGateway() = default;

void TcpGateway::AddModule(const ModuleConfig& config)
{
    m_modules.push_back(std::make_unique<Module>(config, m_moduleClock));
}

Module* TcpGateway::ModuleAt(std::size_t i)
{
    return i < m_modules.size() ? m_modules[i].get() : nullptr;
}

bool TcpGateway::Listen(tcpgw::Mode mode, const std::string& spec, std::string& bound, std::string& error)
{
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (!ParseListenSpec(spec, addr, length, error))
        return false;
    auto listener = std::make_unique<Listener>();
    listener->mode = mode;
    net::Startup();
    listener->fd = net::OpenSocket(addr.ss_family);
    if (listener->fd == net::kNoSocket) {
        error = "socket: " + LastErrorText();
        return false;
    }
    net::ReuseAddress(listener->fd);
    if (addr.ss_family == AF_INET6) {
        const int on = 1;
        ::setsockopt(listener->fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (::bind(listener->fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(listener->fd, kBacklog) != 0) {
        error = "cannot listen: " + LastErrorText();
        return false;
    }
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&actual), &actualLength);
    bound = AddressText(actual);
    listener->name = (mode == tcpgw::Mode::ModbusTcp ? "tcp " : "rtu-tcp ") + bound;
    m_log(listener->name + (mode == tcpgw::Mode::ModbusTcp ? ": Modbus TCP" : ": RTU over TCP") + ", up to "
          + std::to_string(m_knobs.maxClients) + " clients");
    m_listeners.push_back(std::move(listener));
    return true;
}

std::optional<Bytes> TcpGateway::AnswerOnLine(const Bytes& frame)
{
    // Every module on the line hears every frame (station 0 reaches them all); a module
    // answers only its own station.
    std::optional<Bytes> answer;
    for (auto& module : m_modules) {
        std::optional<Bytes> reply = module->Handle(frame);
        if (reply && !answer)
            answer = std::move(reply);
    }
    return answer;
}

void TcpGateway::Prepare(std::vector<net::PollFd>& fds, Clock::time_point now, int& timeoutMs)
{
    const auto wake = [&](Clock::time_point at) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>(ms, 0, timeoutMs));
    };
    for (auto& listener : m_listeners) {
        fds.push_back({listener->fd, POLLIN, 0});
        for (auto& client : listener->clients) {
            if (m_knobs.idleTimeoutS > 0 && client->scheduled.empty())
                wake(client->lastActive + std::chrono::seconds(m_knobs.idleTimeoutS));
            short events = 0;
            if (!client->peerDone && client->framer.Room() > 0 && client->pendingOut < kMaxPendingOut)
                events |= POLLIN;
            if (!client->unsent.empty())
                events |= POLLOUT;
            fds.push_back({client->fd, events, 0});
            if (!client->scheduled.empty())
                wake(client->scheduled.front().due);
        }
    }
}

void TcpGateway::Service(const net::PollFd* fds)
{
    std::size_t at = 0;
    for (auto& listener : m_listeners) {
        const short listenEvents = fds[at++].revents;
        // Only the clients poll was asked about; those accepted below wait for the next turn.
        const std::size_t polled = listener->clients.size();
        for (std::size_t i = 0; i < polled; ++i)
            ServeClient(*listener, *listener->clients[i], fds[at++].revents);
        auto& clients = listener->clients;
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return c->dead; }), clients.end());
        if (listenEvents & POLLIN)
            Accept(*listener);
    }
}

void TcpGateway::Run(const std::atomic<bool>& stop)
{
    std::vector<net::PollFd> fds;
    while (!stop.load()) {
        int timeoutMs = 50;
        fds.clear();
        Prepare(fds, Clock::now(), timeoutMs);
        net::PollAll(fds.data(), fds.size(), timeoutMs);
        Service(fds.data());
    }
}

void TcpGateway::Accept(Listener& listener)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        const net::Socket fd = net::Accept(listener.fd, peer);
        if (fd == net::kNoSocket) {
            const int error = net::LastError();
            if (!net::WouldBlock(error) && !net::Interrupted(error))
                m_log(listener.name + "     (accept: " + net::ErrorText(error) + ")");
            return;
        }
        if (listener.clients.size() >= static_cast<std::size_t>(std::max(m_knobs.maxClients, 0))) {
            // Full, as a gateway with all its connections taken: closed at once.
            net::CloseSocket(fd);
            if (listener.refused++ % 100 == 0)
                m_log(listener.name + " refused " + AddressText(peer) + ": " + std::to_string(listener.clients.size())
                      + " clients already (" + std::to_string(listener.refused) + " refused so far)");
            continue;
        }
        // Pieces of a chunked reply leave as separate segments.
        net::NoDelay(fd);
        auto client = std::make_unique<Client>(listener.mode);
        client->fd = fd;
        client->name = listener.name + " #" + std::to_string(++listener.accepted);
        client->lastActive = Clock::now();
        m_log(client->name + " connected from " + AddressText(peer));
        listener.clients.push_back(std::move(client));
    }
}

void TcpGateway::ServeClient(Listener& listener, Client& client, short revents)
{
    // A peer's orderly close reads as the end of the stream on POSIX systems; Windows reports it
    // as a hang-up. Either way what is left is read, and its end comes as 0 bytes.
    const bool hungUp = (revents & POLLHUP) != 0;
    const std::size_t room = client.peerDone ? 0 : std::min(client.framer.Room(), tcpgw::kBufferBytes);
    if ((revents & (POLLERR | POLLNVAL)) || (hungUp && room == 0)) {
        m_log(client.name + " lost");
        client.dead = true;
        return;
    }
    if ((revents & POLLIN) || hungUp) {
        std::uint8_t buf[tcpgw::kBufferBytes];
        const long n = room > 0 ? net::Receive(client.fd, buf, room) : -1;
        if (n > 0) {
            client.lastActive = Clock::now();
            client.framer.Feed(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            client.peerDone = true;
        } else if (room > 0) {
            const int error = net::LastError();
            if (!net::WouldBlock(error) && !net::Interrupted(error)) {
                m_log(client.name + " lost: " + net::ErrorText(error));
                client.dead = true;
                return;
            }
        }
    }
    bool waiting = false; // the framer holds no complete request
    while (client.pendingOut < kMaxPendingOut) {
        tcpgw::RequestStream::Result next = client.framer.Next();
        if (next.status == tcpgw::RequestStream::Status::Request) {
            Answer(listener, client, next.request);
            continue;
        }
        if (next.status == tcpgw::RequestStream::Status::Dropped) {
            m_log(client.name + "     (dropped what was buffered: " + next.why + ")");
            continue;
        }
        if (next.status == tcpgw::RequestStream::Status::Close) {
            m_log(client.name + " closed: " + next.why);
            client.dead = true;
            return;
        }
        waiting = true;
        break;
    }
    Flush(client);
    if (client.dead)
        return;
    if (client.peerDone && waiting && client.pendingOut == 0) {
        m_log(client.name + " disconnected");
        client.dead = true;
        return;
    }
    // A client that neither sends nor takes anything would hold its place for ever: as gateways
    // do, it is closed (also one that stopped reading its replies).
    const bool idle = m_knobs.idleTimeoutS > 0 && Clock::now() - client.lastActive >= std::chrono::seconds(m_knobs.idleTimeoutS);
    if (idle && client.scheduled.empty()) {
        m_log(client.name + " closed: nothing sent or taken for " + std::to_string(m_knobs.idleTimeoutS) + " s");
        client.dead = true;
    }
}

void TcpGateway::Answer(Listener& listener, Client& client, const tcpgw::Request& request)
{
    const bool mbap = listener.mode == tcpgw::Mode::ModbusTcp;
    m_log(client.name + " RX: " + GetHEXString(request.rtu)
          + (mbap ? " (transaction " + std::to_string(request.transaction) + ", CRC added)" : ""));
    const std::optional<Bytes> answer = AnswerOnLine(request.rtu);
    if (!answer)
        m_log(client.name + (mbap ? "     (no answer on the line: gateway exception 0x0B)" : "     (no answer)"));
    std::optional<Bytes> reply = tcpgw::GatewayReply(listener.mode, request, answer);
    if (!reply)
        return;
    ++m_replies;
    if (m_knobs.dropEvery > 0 && m_replies % m_knobs.dropEvery == 0) {
        m_log(client.name + "     (reply dropped)");
        return;
    }
    if (m_knobs.corruptEvery > 0 && m_replies % m_knobs.corruptEvery == 0) {
        // RTU: the CRC. Modbus TCP carries no CRC: the transaction id, which the client
        // must then refuse as an answer to another request.
        if (mbap)
            reply->front() ^= 0x5A;
        else
            reply->back() ^= 0x5A;
    }
    const auto start = std::max(Clock::now() + std::chrono::milliseconds(m_knobs.replyDelayMs), client.lineFree);
    line::ReplyTiming timing = line::PiecesOf(m_knobs);
    timing.paced = false; // a socket hands the reply over at once, or in the pieces asked for
    line::Schedule schedule = line::ScheduleReply(*reply, start, timing);
    client.lineFree = schedule.lineFree;
    for (line::Piece& piece : schedule.pieces) {
        client.lineFree = std::max(client.lineFree, piece.due);
        client.pendingOut += piece.bytes.size();
        client.scheduled.push_back(std::move(piece));
    }
    m_log(client.name + " TX: " + GetHEXString(*reply));
}

void TcpGateway::Flush(Client& client)
{
    // Everything due goes out in one send; pieces due later (a chunked reply) in sends of
    // their own when their time comes.
    const auto now = Clock::now();
    while (!client.scheduled.empty() && client.scheduled.front().due <= now) {
        const Bytes& bytes = client.scheduled.front().bytes;
        client.unsent.insert(client.unsent.end(), bytes.begin(), bytes.end());
        client.scheduled.pop_front();
    }
    if (client.unsent.empty())
        return;
    const long w = net::Send(client.fd, client.unsent.data(), client.unsent.size());
    if (w > 0) {
        client.lastActive = now;
        client.unsent.erase(client.unsent.begin(), client.unsent.begin() + w);
        client.pendingOut -= static_cast<std::size_t>(w);
    } else if (w < 0) {
        const int error = net::LastError();
        if (!net::WouldBlock(error) && !net::Interrupted(error)) {
            m_log(client.name + " lost: " + net::ErrorText(error));
            client.dead = true;
        }
    }
}
