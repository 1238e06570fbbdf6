// The web room's server on loopback with short limits: an idle event stream gets its comments,
// a stream whose client stops reading is dropped while another goes on, a request that never
// arrives is dropped, HEAD answers carry no body, and a Host or Origin header given twice is
// refused.
#include "events.h"
#include "fd.h"
#include "http_server.h"
#include "loopback.h"
#include "site.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

namespace {

constexpr const char* kStreamToken = "server-test-token-0123";

class RunningServer {
public:
    explicit RunningServer(web::ServerLimits limits, std::size_t maxQueued = 64 * 1024)
        : hub(maxQueued)
        , m_server(hub, limits)
    {
        router.Add("GET", "/api/events", [](const web::Request&) {
            web::Response r;
            r.eventStream = true;
            return r;
        });
        router.Add("GET", "/api/thing", [](const web::Request&) { return web::Response::JsonBody({{"ok", true}}); });
        std::string error;
        if (!m_server.Listen("127.0.0.1", 0, error))
            throw std::runtime_error(error);
        m_site.emplace(web::AccessRules{kStreamToken, "127.0.0.1", m_server.Port()}, router);
        m_thread = std::thread([this] { m_server.Run(*m_site, m_stop); });
    }
    ~RunningServer()
    {
        m_stop = true;
        m_thread.join();
    }
    int Port() const { return m_server.Port(); }
    // A connection with an event stream open; rcvbuf: its receive buffer (0: the default).
    int OpenStream(int rcvbuf = 0) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const sockaddr_in a = LoopbackAddress(Port());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect");
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) + "\r\nAuthorization: Bearer "
                                    + kStreamToken + "\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("cannot send");
        return fd;
    }

    // A connection with nothing sent yet.
    int Connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = LoopbackAddress(Port());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect");
        return fd;
    }
    // A request with the token, kept alive unless `headers` say otherwise.
    std::string Request(const std::string& method, const std::string& target, const std::string& headers = {}) const
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) + "\r\nAuthorization: Bearer " + kStreamToken + "\r\n"
               + headers + "\r\n";
    }

    web::EventHub hub;
    web::Router router;

private:
    web::Server m_server;
    std::optional<web::Site> m_site;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What has come on fd until `text` is among it (or the connection ends, or the watchdog).
std::string ReadUntilText(int fd, const std::string& text)
{
    return ReadUntil(fd, [&](const std::string& got) { return got.find(text) != std::string::npos; }, kWatchdogMs);
}

void SendText(int fd, const std::string& text)
{
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot send");
}

int Status(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Reads what is there without waiting; false once the connection has ended.
bool Drain(int fd, std::string& got)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

TEST(WebServer, AnIdleStreamGetsKeepAliveComments)
{
    web::ServerLimits limits;
    limits.keepAlive = std::chrono::milliseconds(20);
    RunningServer server(limits);
    Fd stream(server.OpenStream());
    const std::string got = ReadUntilText(stream.get(), ": keep-alive\n\n: keep-alive\n\n");
    EXPECT_NE(got.find("\r\n\r\nretry: 2000\n\n: keep-alive\n\n: keep-alive\n\n"), std::string::npos) << got;
}

TEST(WebServer, AStreamWhoseClientStopsReadingIsDroppedAndTheOthersGoOn)
{
    web::ServerLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(300);
    RunningServer server(limits, 64 * 1024);
    Fd stalled(server.OpenStream(4096));
    Fd reader(server.OpenStream());
    ASSERT_NE(ReadUntilText(reader.get(), "retry: ").find("200 OK"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return server.hub.Streams() == 2; }));
    // Rounds of four events of 10 kB until the stalled one is gone; the reader reads each round
    // before the next, so its own queue never nears the bound.
    const std::string filler(10000, 'x');
    std::string read;
    int published = 0;
    const auto giveUp = std::chrono::steady_clock::now() + kWatchdog;
    while (server.hub.Streams() > 1 && std::chrono::steady_clock::now() < giveUp) {
        for (int i = 0; i < 4; ++i)
            server.hub.Publish("fill", {{"n", published++}, {"x", filler}});
        read += ReadUntilText(reader.get(), "{\"n\":" + std::to_string(published - 1) + ",");
    }
    ASSERT_EQ(server.hub.Streams(), 1U) << published << " events published";
    // The reader still gets every event, the last one too.
    server.hub.Publish("last", {{"n", published}});
    read += ReadUntilText(reader.get(), "event: last\n");
    EXPECT_NE(read.find("event: last\ndata: {\"n\":" + std::to_string(published) + "}\n\n"), std::string::npos);
    for (int n : {0, published / 2, published - 1})
        EXPECT_NE(read.find("data: {\"n\":" + std::to_string(n) + ","), std::string::npos) << n;
    // The stalled one finds its end once it reads what was sent before.
    std::string rest;
    EXPECT_TRUE(WaitFor([&] { return !Drain(stalled.get(), rest); }));
}

TEST(WebServer, ARequestThatNeverArrivesIsDropped)
{
    web::ServerLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(100);
    RunningServer server(limits);
    for (const std::string& sent : {std::string(), std::string("GET /api/events HTTP/1.1\r\nHost: 12")}) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = LoopbackAddress(server.Port());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        if (!sent.empty()) {
            ASSERT_EQ(::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        }
        EXPECT_EQ(ReadUntilText(fd.get(), "never"), "") << "closed without an answer";
    }
}

TEST(WebServer, HeadAnswersCarryNoBodySoTheNextAnswerOnTheConnectionIsIntact)
{
    RunningServer server(web::ServerLimits{});
    for (const std::string target : {"/api/thing", "/"}) {
        Fd fd(server.Connect());
        SendText(fd.get(), server.Request("HEAD", target) + server.Request("GET", "/api/thing"));
        const std::string got = ReadUntilText(fd.get(), "{\"ok\":true}");
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_NE(Status(got), 0) << got;
        EXPECT_EQ(got.substr(end + 4, 12), "HTTP/1.1 200") << target << ": " << got;
    }
}

TEST(WebServer, AHostOrOriginHeaderGivenTwiceIsRefused)
{
    RunningServer server(web::ServerLimits{});
    const std::string own = "127.0.0.1:" + std::to_string(server.Port());
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"ours", "Host: " + own + "\r\nOrigin: http://" + own + "\r\n", 200},
        {"two Hosts, ours first", "Host: " + own + "\r\nHost: evil.example\r\n", 400},
        {"two Hosts, ours second", "Host: evil.example\r\nHost: " + own + "\r\n", 400},
        {"two Hosts, both ours", "Host: " + own + "\r\nHost: " + own + "\r\n", 400},
        {"two Origins, ours first", "Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://evil.example\r\n", 400},
    };
    for (const Case& c : cases) {
        Fd fd(server.Connect());
        SendText(fd.get(), "GET /api/thing HTTP/1.1\r\n" + c.headers + "Authorization: Bearer " + kStreamToken + "\r\nConnection: close\r\n\r\n");
        const std::string got = ReadUntil(fd.get(), [](const std::string&) { return false; }, kWatchdogMs);
        EXPECT_EQ(Status(got), c.status) << c.name << ": " << got;
    }
}

} // namespace
