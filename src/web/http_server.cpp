// The only unit that includes Boost.Beast and Asio (they are header-only and slow to compile).
// Beast takes std::string_view (BOOST_BEAST_USE_STD_STRING_VIEW, set for the library).
#include "http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <functional>
#include <mutex>
#ifndef _WIN32
#include <cerrno>
#include <sys/socket.h>
#endif
#include <list>
#include <optional>

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The largest body an answering thread sends to the socket itself.
constexpr std::size_t kSendNowMax = 64 * 1024;

struct Server::Impl {
    class Connection;

    Impl(EventHub& h, ServerLimits l)
        : hub(h)
        , limits(l)
    {
    }
    // Declared before the io_context: the connections its handlers still hold count down as it
    // is destroyed.
    EventHub& hub;
    ServerLimits limits;
    const Site* site = nullptr;
    // Open connections: counted from their start to their close (a closed one may live on a
    // little in a worker's answer, holding no socket).
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
    // Every connection in the order they came, looked at on the server's thread only; the
    // ones that have ended are dropped as connections come.
    std::list<std::weak_ptr<Connection>> table;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer stopCheck{ioc};
    int port = 0;

    void Accept();
    // Closes the connection that has waited longest for a request, if any waits; true when
    // one was closed.
    bool MakeRoom();
};

class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(Server::Impl& server, tcp::socket socket)
        : m_server(server)
        , m_stream(std::move(socket))
        , m_keepAliveTimer(m_stream.get_executor())
        , m_batchTimer(m_stream.get_executor())
    {
        ++m_server.connections;
    }
    ~Connection()
    {
        if (m_subscription)
            m_server.hub.Unsubscribe(m_subscription);
        if (m_isStream)
            --m_server.streams;
        if (!m_closed)
            --m_server.connections;
    }

    // Waiting for a request (its first, or the next after an answer), or for the client to
    // close after an answer: such a connection may be closed to make room. One with a request
    // in flight or an event stream never is.
    bool Waiting() const { return m_waiting && !m_closed; }
    Clock::time_point WaitingSince() const { return m_waitingSince; }

    void Start(bool tooMany)
    {
        if (tooMany) {
            m_keepAlive = false;
            AddCommonHeadersAndSend(Response::Error(503, "too many connections"));
            return;
        }
        ReadRequest();
    }

    void Close()
    {
        std::lock_guard lock(m_sendMutex);
        if (m_closed)
            return;
        m_closed = true;
        --m_server.connections;
        if (m_subscription) {
            m_server.hub.Unsubscribe(m_subscription);
            m_subscription.reset();
        }
        m_keepAliveTimer.cancel();
        m_batchTimer.cancel();
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        m_stream.close();
    }

private:
    void StartWaiting()
    {
        m_waiting = true;
        m_waitingSince = Clock::now();
    }

    // The head first, within its own time; the body after it within the request's.
    void ReadRequest()
    {
        StartWaiting();
        m_head = false;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_server.limits.maxHeader));
        m_parser->body_limit(m_server.limits.maxBody);
        m_stream.expires_after(m_server.limits.headTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->OnRead(ec);
                return;
            }
            self->m_waiting = false;
            self->m_head = self->m_parser->get().method() == http::verb::head;
            // A body that comes slowly holds the connection's place: only a request the access
            // rules let through waits for it. Any other is refused at its head.
            if (!self->m_parser->is_done()) {
                const std::optional<Request> head = self->HeadOf();
                if (!head)
                    return;
                if (std::optional<Response> refused = self->m_server.site->RefusalOfHead(*head)) {
                    self->m_keepAlive = false;
                    self->AddCommonHeadersAndSend(std::move(*refused));
                    return;
                }
            }
            self->m_stream.expires_after(self->m_server.limits.requestTimeout);
            http::async_read(self->m_stream, self->m_buffer, *self->m_parser, [self](beast::error_code error, std::size_t) { self->OnRead(error); });
        });
    }

    void OnRead(beast::error_code ec)
    {
        m_waiting = false;
        if (ec) {
            m_keepAlive = false;
            const bool malformed = &ec.category() == &http::make_error_code(http::error::bad_target).category()
                                   && ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (ec == http::error::body_limit)
                AddCommonHeadersAndSend(Response::Error(413, "the request body is larger than " + std::to_string(m_server.limits.maxBody) + " bytes"));
            else if (ec == http::error::header_limit)
                AddCommonHeadersAndSend(
                    Response::Error(431, "the request's headers are larger than " + std::to_string(m_server.limits.maxHeader) + " bytes"));
            else if (malformed)
                AddCommonHeadersAndSend(Response::Error(400, "malformed request: " + ec.message()));
            else
                Close(); // gone, timed out, or cut off mid-request
            return;
        }
        m_keepAlive = m_parser->get().keep_alive();
        std::optional<Request> r = HeadOf();
        if (!r)
            return;
        r->body = std::move(m_parser->get().body());
        // The response may come from the line's worker: it is handed back to this thread, and
        // the connection lives until it is sent (or the server ends).
        // A second answer to the one request is dropped (two writes at once would mix).
        auto self = shared_from_this();
        auto executor = m_stream.get_executor();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        m_server.site->Handle(*r, [self, executor, answered](Response response) {
            if (answered->exchange(true))
                return;
            if (self->SendNow(response))
                return;
            net::post(executor, [self, response = std::move(response)]() mutable { self->Send(std::move(response)); });
        });
    }

    // An answer sent by the thread that has it (the line's worker, mostly), straight to the
    // socket, so that the client need not wait for this thread to wake; what follows (the next
    // request, or the close) is left to this thread. No operation is pending on the socket
    // while a request is answered, and Close() takes the same lock. False when it must go the
    // usual way: an event stream, or (on Windows) a socket that may block.
    bool SendNow(Response& r)
    {
#ifdef _WIN32
        (void)r;
        return false;
#else
        // A large answer (the page's script) goes the usual way: it would rarely fit at once.
        if ((r.eventStream && r.status == 200) || r.body.size() > kSendNowMax)
            return false;
        std::string wire = WireOf(r);
        std::size_t sent = 0;
        {
            std::lock_guard lock(m_sendMutex);
            if (m_closed)
                return true;
            const int fd = m_stream.socket().native_handle();
            while (sent < wire.size()) {
                const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        }
        wire.erase(0, sent);
        net::post(m_stream.get_executor(), [self = shared_from_this(), rest = std::move(wire)]() mutable { self->AfterSent(std::move(rest)); });
        return true;
#endif
    }

    // The status line, headers and body as Beast lays them out for the same response.
    std::string WireOf(const Response& r) const
    {
        std::string wire;
        wire.reserve(r.body.size() + 256);
        wire += "HTTP/1.1 ";
        wire += std::to_string(r.status);
        wire += ' ';
        wire += http::obsolete_reason(static_cast<http::status>(r.status));
        wire += "\r\nServer: kv31ctl\r\nContent-Type: ";
        wire += r.contentType;
        wire += "\r\n";
        for (const auto& [name, value] : r.headers) {
            wire += name;
            wire += ": ";
            wire += value;
            wire += "\r\n";
        }
        if (!m_keepAlive)
            wire += "Connection: close\r\n";
        wire += "Content-Length: ";
        wire += std::to_string(r.body.size());
        wire += "\r\n\r\n";
        // An answer to HEAD is its headers alone (see Send).
        if (!m_head)
            wire += r.body;
        return wire;
    }

    // On this thread after SendNow: what the socket did not take goes the usual way, then the
    // connection goes on as after any answer.
    void AfterSent(std::string rest)
    {
        if (m_closed)
            return;
        if (rest.empty()) {
            Continue();
            return;
        }
        auto buffer = std::make_shared<std::string>(std::move(rest));
        m_stream.expires_after(m_server.limits.requestTimeout);
        net::async_write(m_stream, net::buffer(*buffer), [self = shared_from_this(), buffer](beast::error_code ec, std::size_t) {
            if (ec)
                self->Close();
            else
                self->Continue();
        });
    }

    // After an answer: the next request, or (the connection to close) the rest of this one
    // read and dropped.
    void Continue()
    {
        if (!m_keepAlive)
            Linger();
        else
            ReadRequest();
    }

    // The request's head as the site sees it; nothing once it has been refused here (a second
    // Host or Origin, a malformed target).
    std::optional<Request> HeadOf()
    {
        const auto& req = m_parser->get();
        // A second Host or Origin may name another site than the one the rules look at.
        for (const auto& [field, name] : {std::pair{http::field::host, "Host"}, std::pair{http::field::origin, "Origin"}}) {
            if (req.count(field) > 1) {
                m_keepAlive = false;
                AddCommonHeadersAndSend(Response::Error(400, std::string("more than one ") + name + " header"));
                return std::nullopt;
            }
        }
        Request r;
        r.method = std::string(req.method_string());
        if (!SplitTarget(std::string(req.target()), r.path, r.query)) {
            m_keepAlive = false;
            AddCommonHeadersAndSend(Response::Error(400, "malformed request target"));
            return std::nullopt;
        }
        auto header = [&](http::field f) { return std::string(req[f]); };
        r.host = header(http::field::host);
        r.origin = header(http::field::origin);
        r.authorization = header(http::field::authorization);
        r.cookie = header(http::field::cookie);
        r.ifNoneMatch = header(http::field::if_none_match);
        r.accept = header(http::field::accept);
        r.acceptLanguage = header(http::field::accept_language);
        return r;
    }

    // Refusals made here, before the site sees the request, get its headers too.
    void AddCommonHeadersAndSend(Response r)
    {
        AddCommonHeaders(r);
        Send(std::move(r));
    }

    void Send(Response r)
    {
        if (m_closed)
            return;
        if (r.eventStream && r.status == 200) {
            StartStream(std::move(r));
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
        res->set(http::field::server, "kv31ctl");
        res->set(http::field::content_type, r.contentType);
        for (const auto& [name, value] : r.headers)
            res->insert(name, value);
        res->body() = std::move(r.body);
        res->keep_alive(m_keepAlive);
        res->prepare_payload();
        // An answer to HEAD is its headers alone (the length the body would have included):
        // the client reads no body, so one sent would pass for the next answer.
        if (m_head)
            res->body().clear();
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec)
                self->Close();
            else
                self->Continue();
        });
    }

    // The answer is sent; what the client still sends (the rest of a refused request) is read
    // and dropped until it closes, so that a reset does not overtake the answer on its way.
    void Linger()
    {
        if (!m_waiting)
            StartWaiting();
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.expires_after(m_server.limits.requestTimeout);
        m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                self->Close();
            else
                self->Linger();
        });
    }

    // ---- an event stream: the headers, then the hub's events until the client goes

    void StartStream(Response r)
    {
        if (m_server.streams.load() >= m_server.limits.maxStreams) {
            m_keepAlive = false;
            AddCommonHeadersAndSend(Response::Error(503, "too many event streams"));
            return;
        }
        ++m_server.streams;
        m_isStream = true;
        m_streamHeader.emplace(http::status::ok, 11);
        m_streamHeader->set(http::field::server, "kv31ctl");
        m_streamHeader->set(http::field::content_type, "text/event-stream; charset=utf-8");
        m_streamHeader->set(http::field::cache_control, "no-store");
        for (const auto& [name, value] : r.headers)
            m_streamHeader->insert(name, value);
        // The body runs until the connection closes.
        m_streamHeader->keep_alive(false);
        m_streamSerializer.emplace(*m_streamHeader);
        std::weak_ptr<Connection> weak = shared_from_this();
        auto executor = m_stream.get_executor();
        m_subscription = m_server.hub.Subscribe([weak, executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->Flush();
            });
        });
        // Events that come while the headers go out wait for them: one write at a time.
        m_writing = true;
        m_stream.expires_after(m_server.limits.requestTimeout);
        http::async_write_header(m_stream, *m_streamSerializer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            if (ec) {
                self->Close();
                return;
            }
            // The page's EventSource tries again two seconds after a break.
            self->m_outgoing = "retry: 2000\n\n";
            self->Pump();
            self->ArmKeepAlive();
            self->WatchForClose();
        });
    }

    void Pump()
    {
        if (m_closed || m_writing || !m_subscription)
            return;
        bool overflowed = false;
        m_outgoing += m_subscription->Take(overflowed);
        if (overflowed) {
            Close(); // it stopped reading: its queue passed the bound
            return;
        }
        if (m_outgoing.empty())
            return;
        m_writing = true;
        m_lastWrite = Clock::now();
        m_sending.clear();
        m_sending.swap(m_outgoing);
        m_stream.expires_after(m_server.limits.requestTimeout);
        net::async_write(m_stream, net::buffer(m_sending), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            if (ec) {
                self->Close();
                return;
            }
            // What came during the write woke nobody (the queue was not empty).
            if (self->m_subscription->Waiting())
                self->Flush();
        });
    }

    // Sends what is queued now, or at the end of the batch time after the last write; the hub
    // does not wake the stream again while something waits, so a batch costs one wake.
    void Flush()
    {
        if (m_closed || m_writing || m_batchArmed)
            return;
        const auto due = m_lastWrite + m_server.limits.eventBatch;
        if (Clock::now() >= due) {
            Pump();
            return;
        }
        m_batchArmed = true;
        m_batchTimer.expires_at(due);
        m_batchTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->m_batchArmed = false;
            if (!ec)
                self->Pump();
        });
    }

    void ArmKeepAlive()
    {
        m_keepAliveTimer.expires_after(m_server.limits.keepAlive);
        m_keepAliveTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_closed)
                return;
            if (!self->m_writing && self->m_outgoing.empty()) {
                self->m_outgoing = ": keep-alive\n\n";
                self->Pump();
            }
            self->ArmKeepAlive();
        });
    }

    // A stream's client sends nothing more; anything it sends, or its end, closes the stream.
    void WatchForClose()
    {
        m_stream.socket().async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
    }

    Server::Impl& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_keepAlive = true;
    std::atomic<bool> m_closed{false};
    std::mutex m_sendMutex; // Close() and an answer sent from another thread
    bool m_head = false; // the request being answered is HEAD
    bool m_waiting = false;
    Clock::time_point m_waitingSince;
    // An event stream's state.
    bool m_isStream = false;
    std::optional<http::response<http::empty_body>> m_streamHeader;
    std::optional<http::response_serializer<http::empty_body>> m_streamSerializer;
    std::shared_ptr<Subscription> m_subscription;
    net::steady_timer m_keepAliveTimer;
    net::steady_timer m_batchTimer;
    bool m_batchArmed = false;
    Clock::time_point m_lastWrite;
    std::string m_outgoing, m_sending;
    bool m_writing = false;
    std::array<char, 256> m_discard{};
};

void Server::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            table.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
            // Refused ones count while they linger, so room may take more than one close.
            bool tooMany = false;
            while (!tooMany && connections.load() >= limits.maxConnections)
                tooMany = !MakeRoom();
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            table.push_back(connection);
            connection->Start(tooMany);
        }
        Accept();
    });
}

bool Server::Impl::MakeRoom()
{
    std::shared_ptr<Connection> oldest;
    for (const std::weak_ptr<Connection>& entry : table) {
        const std::shared_ptr<Connection> c = entry.lock();
        if (c && c->Waiting() && (!oldest || c->WaitingSince() < oldest->WaitingSince()))
            oldest = c;
    }
    if (!oldest)
        return false;
    oldest->Close();
    return true;
}

Server::Server(EventHub& hub, ServerLimits limits)
    : m(std::make_unique<Impl>(hub, limits))
{
}

Server::~Server()
{
    beast::error_code ec;
    m->acceptor.close(ec);
}

bool Server::Listen(const std::string& host, int port, std::string& error, bool* inUse)
{
    if (inUse)
        *inUse = false;
    std::string literal = host == "localhost" ? "127.0.0.1" : host;
    if (literal.size() > 2 && literal.front() == '[')
        literal = literal.substr(1, literal.size() - 2);
    beast::error_code ec;
    const auto address = net::ip::make_address(literal, ec);
    if (ec) {
        error = host + ": " + ec.message();
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto fail = [&](const char* what) {
        // Said in words of our own: a Windows build without the system's message table says
        // "Unknown error (10048)".
        const bool taken = ec == net::error::address_in_use;
        if (inUse)
            *inUse = taken;
        error = std::string(what) + " " + host + ":" + std::to_string(port) + ": " + (taken ? std::string("the address is in use") : ec.message());
        m->acceptor.close(ec);
        return false;
    };
    m->acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return fail("cannot open");
#ifndef _WIN32
    // A restart may take the port again at once; on Windows this option would let another
    // program share it, so it is left off there.
    m->acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    m->acceptor.bind(endpoint, ec);
    if (ec)
        return fail("cannot listen on");
    m->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("cannot listen on");
    m->port = m->acceptor.local_endpoint().port();
    return true;
}

int Server::Port() const
{
    return m->port;
}

void Server::Run(const Site& site, const std::atomic<bool>& stop)
{
    m->site = &site;
    m->Accept();
    std::function<void()> check = [&] {
        m->stopCheck.expires_after(std::chrono::milliseconds(250));
        m->stopCheck.async_wait([&](beast::error_code ec) {
            if (ec)
                return;
            if (stop)
                m->ioc.stop();
            else
                check();
        });
    };
    check();
    m->ioc.run();
}

void Server::Stop()
{
    net::post(m->ioc, [this] { m->ioc.stop(); });
}

} // namespace web
