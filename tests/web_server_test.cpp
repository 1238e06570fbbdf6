// The web room's server on loopback with short limits: an idle event stream gets its comments,
// a stream whose client stops reading is dropped while another goes on, a request that never
// arrives is dropped, idle connections make room for a new one while requests in flight and
// streams keep theirs, a request the rules refuse is refused before its body, HEAD answers
// carry no body, and a Host or Origin header given twice is refused.
#include "events.h"
#include "fd.h"
#include "http_server.h"
#include "loopback.h"
#include "site.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>

namespace {

constexpr const char* kStreamToken = "server-test-token-0123";
constexpr std::size_t kBigBody = 60 * 1024;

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
        router.Add("POST", "/api/thing", [](const web::Request& r) { return web::Response::JsonBody({{"got", r.body.size()}}); });
        router.Add("GET", "/api/big", [](const web::Request&) {
            web::Response r;
            r.contentType = "text/plain";
            for (int i = 0; r.body.size() < kBigBody; ++i)
                r.body += std::to_string(i) + '\n';
            return r;
        });
        // A request in flight until the test answers it.
        router.Add("GET", "/api/hold", web::Handler([this](const web::Request&, const web::Respond& respond) {
                       std::lock_guard lock(heldMutex);
                       held.push_back(respond);
                   }));
        std::string error;
        if (!m_server.Listen("127.0.0.1", 0, error))
            throw std::runtime_error(error);
        m_site.emplace(web::AccessRules{kStreamToken, "127.0.0.1", m_server.Port()}, router, web::Assets{});
        m_thread = std::thread([this] { m_server.Run(*m_site, m_stop); });
    }
    ~RunningServer()
    {
        m_stop = true;
        m_thread.join();
        // A request still held keeps its connection, whose timers belong to the server: let go
        // of them before the server goes.
        std::lock_guard lock(heldMutex);
        held.clear();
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
    std::size_t Held()
    {
        std::lock_guard lock(heldMutex);
        return held.size();
    }

    web::EventHub hub;
    web::Router router;
    std::mutex heldMutex;
    std::vector<web::Respond> held;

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

// Whether the server ends the connection before anything (more) comes on it; false for bytes,
// and for nothing at all until the watchdog.
bool EndsWithNothingMore(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWatchdogMs) != 1)
        return false;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether anything (bytes or the connection's end) waits to be read now.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1;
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

// An answer is written to the socket by the thread that has it; what the socket does not take at
// once must follow in order, and the connection go on to its next request. A client that sends
// many requests before it reads fills the socket, so that some answer goes only in part.
TEST(WebServer, AnswersLargerThanTheSocketTakesArriveWholeAndTheConnectionGoesOn)
{
    web::ServerLimits limits;
    limits.headTimeout = limits.requestTimeout = std::chrono::milliseconds(kWatchdogMs); // the client reads late
    RunningServer server(limits);
    Fd client(server.Connect());
    constexpr int kAnswers = 250; // 15 MB: more than loopback's buffers hold
    std::string requests;
    for (int i = 0; i < kAnswers; ++i)
        requests += server.Request("GET", "/api/big");
    SendText(client.get(), requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the sockets fill
    std::string expected;
    for (int i = 0; expected.size() < kBigBody; ++i)
        expected += std::to_string(i) + '\n';
    int whole = 0;
    std::size_t at = 0;
    const std::string answers = ReadUntil(
        client.get(),
        [&](const std::string& got) {
            // Each answer: its head, then the body, and nothing else between.
            for (;;) {
                const std::size_t head = got.find("\r\n\r\n", at);
                if (head == std::string::npos || got.size() < head + 4 + expected.size())
                    return false;
                if (Status(got.substr(at, 12)) != 200 || got.compare(head + 4, expected.size(), expected) != 0)
                    return true; // wrong: stop and fail below
                at = head + 4 + expected.size();
                if (++whole == kAnswers)
                    return true;
            }
        },
        kWatchdogMs);
    EXPECT_EQ(whole, kAnswers) << answers.size() << " bytes came; at " << at << ": " << answers.substr(at, 200);
    SendText(client.get(), server.Request("GET", "/api/thing"));
    EXPECT_NE(ReadUntilText(client.get(), "{\"ok\":true}").find("{\"ok\":true}"), std::string::npos);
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
    limits.headTimeout = std::chrono::milliseconds(100);
    limits.requestTimeout = std::chrono::milliseconds(100);
    RunningServer server(limits);
    // Nothing, half a head, a head whose body never comes whole.
    for (const std::string& sent : {std::string(), std::string("GET /api/events HTTP/1.1\r\nHost: 12"),
                                    server.Request("POST", "/api/thing", "Content-Length: 10\r\n") + "12345"}) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = LoopbackAddress(server.Port());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        if (!sent.empty()) {
            ASSERT_EQ(::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        }
        EXPECT_EQ(ReadUntilText(fd.get(), "never"), "") << "closed without an answer";
    }
}

TEST(WebServer, AConnectionWithoutAWholeRequestHeadIsClosedAtTheHeadTimeout)
{
    web::ServerLimits limits;
    limits.headTimeout = std::chrono::milliseconds(100);
    limits.requestTimeout = std::chrono::minutes(10); // only the head's time can end them
    RunningServer server(limits);
    for (const std::string& sent : {std::string(), std::string("GET /api/thing HTTP/1.1\r\nHost: 12")}) {
        Fd fd(server.Connect());
        if (!sent.empty())
            SendText(fd.get(), sent);
        EXPECT_TRUE(EndsWithNothingMore(fd.get())) << "sent: " << sent;
    }
    // Kept alive after an answer, the next request's head has the same time.
    Fd kept(server.Connect());
    SendText(kept.get(), server.Request("GET", "/api/thing"));
    EXPECT_EQ(Status(ReadUntilText(kept.get(), "{\"ok\":true}")), 200);
    EXPECT_TRUE(EndsWithNothingMore(kept.get()));
}

TEST(WebServer, IdleConnectionsMakeRoomForARequestOldestFirst)
{
    web::ServerLimits limits;
    limits.headTimeout = std::chrono::minutes(10); // only making room can let the request in
    RunningServer server(limits);
    // Some send nothing, some half a request head; one was answered and is kept alive.
    Fd answered(server.Connect());
    SendText(answered.get(), server.Request("GET", "/api/thing"));
    ASSERT_EQ(Status(ReadUntilText(answered.get(), "{\"ok\":true}")), 200);
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Fd>(server.Connect()));
        if (i % 2 == 1)
            SendText(idle.back()->get(), "GET /api/thing HTTP/1.1\r\nHost: 12");
    }
    Fd user(server.Connect());
    SendText(user.get(), server.Request("GET", "/api/thing", "Connection: close\r\n"));
    const std::string got = ReadUntil(user.get(), [](const std::string&) { return false; }, kWatchdogMs);
    EXPECT_EQ(Status(got), 200) << got;
    // The ones that waited longest went, the kept-alive one first; the newest are still open.
    EXPECT_TRUE(EndsWithNothingMore(answered.get()));
    EXPECT_TRUE(EndsWithNothingMore(idle.front()->get()));
    for (std::size_t i = idle.size() - 30; i < idle.size(); ++i)
        EXPECT_FALSE(Readable(idle[i]->get())) << "connection " << i;
}

TEST(WebServer, RequestsInFlightAndStreamsKeepTheirConnections)
{
    web::ServerLimits limits;
    limits.maxConnections = 6;
    limits.maxStreams = 2;
    limits.headTimeout = std::chrono::minutes(10);
    RunningServer server(limits);
    std::vector<std::unique_ptr<Fd>> streams, holding;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<Fd>(server.OpenStream()));
        ASSERT_EQ(Status(ReadUntilText(streams.back()->get(), "retry: ")), 200);
    }
    for (int i = 0; i < 4; ++i) {
        holding.push_back(std::make_unique<Fd>(server.Connect()));
        SendText(holding.back()->get(), server.Request("GET", "/api/hold"));
    }
    ASSERT_TRUE(WaitFor([&] { return server.Held() == 4; }));
    // None of the six waits for a request: the newcomer is refused.
    Fd newcomer(server.Connect());
    SendText(newcomer.get(), server.Request("GET", "/api/thing"));
    const std::string refused = ReadUntil(newcomer.get(), [](const std::string&) { return false; }, kWatchdogMs);
    EXPECT_EQ(Status(refused), 503) << refused;
    EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;
    // Closing the refused one, still open, makes no room for another beside the six.
    Fd second(server.Connect());
    SendText(second.get(), server.Request("GET", "/api/thing"));
    const std::string refusedToo = ReadUntilText(second.get(), "}");
    EXPECT_EQ(Status(refusedToo), 503) << refusedToo;
    // The requests in flight are answered on their connections, and the streams go on.
    {
        std::lock_guard lock(server.heldMutex);
        for (std::size_t i = 0; i < server.held.size(); ++i)
            server.held[i](web::Response::JsonBody({{"held", i}}));
    }
    for (std::size_t i = 0; i < holding.size(); ++i) {
        const std::string answer = ReadUntilText(holding[i]->get(), "{\"held\":");
        EXPECT_EQ(Status(answer), 200) << answer;
    }
    server.hub.Publish("still", {{"on", true}});
    for (const auto& stream : streams)
        EXPECT_NE(ReadUntilText(stream->get(), "event: still\n").find("event: still\n"), std::string::npos);
}

TEST(WebServer, ARequestTheRulesRefuseIsRefusedAtItsHeadWithoutWaitingForItsBody)
{
    web::ServerLimits limits;
    limits.requestTimeout = std::chrono::minutes(10); // a body that never comes would hold it that long
    RunningServer server(limits);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    for (const Case& c : {Case{"no token", "POST /api/thing HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", 401},
                          Case{"a foreign Host", "POST /api/thing HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100\r\n\r\n", 403},
                          Case{"a wrong token", "POST /api/thing HTTP/1.1\r\n" + host + "Authorization: Bearer nope-nope-nope-nope\r\nContent-Length: 100\r\n\r\n", 401}}) {
        Fd fd(server.Connect());
        SendText(fd.get(), c.head);
        const std::string got = ReadUntilText(fd.get(), "}");
        EXPECT_EQ(Status(got), c.status) << c.name << ": " << got;
    }
    // With the token, the body is waited for and read.
    Fd fd(server.Connect());
    SendText(fd.get(), server.Request("POST", "/api/thing", "Content-Length: 5\r\n"));
    SendText(fd.get(), "12345");
    const std::string got = ReadUntilText(fd.get(), "}");
    EXPECT_EQ(Status(got), 200) << got;
    EXPECT_NE(got.find("{\"got\":5}"), std::string::npos) << got;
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
