// kv31ctl serve against a simulated module on a pseudo-terminal, asked over real HTTP on
// loopback: its answers beside get's, the access rules with nothing reaching the line, clients
// that stall, the event stream, and its end on a signal.
#include "background.h"
#include "loopback.h"
#include "run_program.h"
#include "sim_harness.h"
#include "test_paths.h"
#include "wait_for.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using Json = nlohmann::json;

constexpr const char* kToken = "serve-test-token-0123456789";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the server");
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return; // the server closed: what it answered is still read
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until `enough` holds for what came, or the connection ends.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough)
{
    std::string text;
    char buffer[4096];
    while (!enough(text)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWatchdogMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

struct Answer {
    int status = 0;
    std::string head, body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

Answer Parse(const std::string& text)
{
    Answer a;
    const auto end = text.find("\r\n\r\n");
    a.head = text.substr(0, end);
    a.body = end == std::string::npos ? "" : text.substr(end + 4);
    if (a.head.rfind("HTTP/1.1 ", 0) == 0)
        a.status = std::stoi(a.head.substr(9, 3));
    return a;
}

struct Ask {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::string> headers = {kBearer};
    std::string host = {}; // empty: the server's own address
    std::string body = {};
};

// One request on a connection of its own, answered to the end (Connection: close).
Answer Send(int port, const Ask& ask)
{
    Fd fd(Connect(port));
    std::string request = ask.method + " " + ask.target + " HTTP/1.1\r\nHost: " + (ask.host.empty() ? "127.0.0.1:" + std::to_string(port) : ask.host)
                          + "\r\nConnection: close\r\n";
    for (const std::string& h : ask.headers)
        request += h + "\r\n";
    if (!ask.body.empty())
        request += "Content-Length: " + std::to_string(ask.body.size()) + "\r\n";
    SendAll(fd.get(), request + "\r\n" + ask.body);
    return Parse(ReadUntil(fd.get(), [](const std::string&) { return false; }));
}

// A kv31ctl serve on the simulator's line (without a port when link is empty), at a free
// loopback port.
class Serve {
public:
    explicit Serve(const std::string& link, std::vector<std::string> extra = {}, const std::vector<std::string>& env = {})
        : m_run(Args(link, std::move(extra)), env)
    {
        address = m_run.Line();
        const auto colon = address.rfind(':');
        const auto slash = address.find('/', colon);
        if (address.rfind("http://127.0.0.1:", 0) != 0 || slash == std::string::npos)
            throw std::runtime_error("serve printed \"" + address + "\"; stderr: " + m_run.ErrText());
        port = std::stoi(address.substr(colon + 1, slash - colon - 1));
    }
    Background& run() { return m_run; }
    std::string address;
    int port = 0;

private:
    static std::vector<std::string> Args(const std::string& link, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
        if (!link.empty())
            args.insert(args.begin(), {"--port", link});
        if (extra.empty())
            extra = {"--token", kToken};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Background m_run;
};

TEST(Serve, ValuesAnswerWithGetsJsonAndTheStateNamesTheLine)
{
    SimHarness sim;
    // get first: the server holds the port while it runs.
    std::map<std::string, Json> expected;
    for (const std::vector<std::string>& names : {std::vector<std::string>{"id"}, std::vector<std::string>{"id", "baud", "output1"}}) {
        std::vector<std::string> args = {"--port", sim.Link(), "--json", "get"};
        args.insert(args.end(), names.begin(), names.end());
        const ProgramRun get = RunProgram(KV31CTL_PATH, args);
        ASSERT_EQ(get.exit, 0) << get.err;
        expected[names.back()] = Json::parse(get.out);
    }
    Serve serve(sim.Link());
    const Answer one = Send(serve.port, {.target = "/api/values?name=id"});
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.json(), expected["id"]) << one.body;
    EXPECT_EQ(one.body, "{\"id\":14972}") << "numbers as get prints them";
    const Answer three = Send(serve.port, {.target = "/api/values?name=id&name=baud&name=output1"});
    EXPECT_EQ(three.status, 200) << three.body;
    EXPECT_EQ(three.json(), expected["output1"]) << three.body;

    const Answer state = Send(serve.port, {.target = "/api/state"});
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json().value("port", ""), sim.Link());
    EXPECT_EQ(state.json().value("open", false), true);
    EXPECT_EQ(state.json().value("baud", 0), 9600);
    EXPECT_EQ(state.json().value("version", ""), KV31_PROJECT_VERSION);
}

TEST(Serve, RefusedRequestsAnswerWithTheirStatusAndSendNothingToTheLine)
{
    SimHarness sim;
    Serve serve(sim.Link());
    const std::string own = "127.0.0.1:" + std::to_string(serve.port);
    struct Case {
        const char* name;
        Ask ask;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", {.target = "/api/values?name=id", .headers = {}}, 401},
        {"a wrong token", {.target = "/api/values?name=id", .headers = {"Authorization: Bearer serve-test-token-0123456788"}}, 401},
        {"a foreign Host", {.target = "/api/values?name=id", .host = "rebound.example:" + std::to_string(serve.port)}, 403},
        {"a foreign Origin", {.target = "/api/values?name=id", .headers = {kBearer, "Origin: http://evil.example"}}, 403},
        {"a foreign Origin on a write with the cookie",
         {.method = "POST",
          .target = "/api/values",
          .headers = {"Cookie: kv31_token_" + std::to_string(serve.port) + "=" + kToken, "Origin: http://evil.example",
                      "Content-Type: application/json"},
          .body = "{\"output1\":1000}"},
         403},
        {"a write on the cookie without an Origin",
         {.method = "POST",
          .target = "/api/values",
          .headers = {"Cookie: kv31_token_" + std::to_string(serve.port) + "=" + kToken},
          .body = "{\"output1\":1000}"},
         403},
        {"an oversized body", {.method = "POST", .target = "/api/values", .headers = {kBearer, "Content-Length: 2000000"}}, 413},
        {"oversized headers", {.target = "/api/values?name=id", .headers = {kBearer, "X-Filler: " + std::string(10000, 'x')}}, 431},
        {"an unknown name", {.target = "/api/values?name=id&name=nonsense"}, 400},
        {"no name", {.target = "/api/values"}, 400},
        {"an unknown route", {.target = "/api/nothing"}, 404},
        {"a wrong method", {.method = "DELETE", .target = "/api/values"}, 405},
        {"a malformed target", {.target = "/api/values?name=%zz"}, 400},
    };
    const std::string before = sim.LogText();
    for (const Case& c : cases) {
        const Answer a = Send(serve.port, c.ask);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.head << "\n" << a.body;
        EXPECT_TRUE(a.json().is_object() && a.json().contains("error")) << c.name << ": " << a.body;
        EXPECT_EQ(a.head.find("Access-Control-Allow"), std::string::npos) << c.name;
    }
    EXPECT_EQ(sim.LogText(), before) << "a refused request reached the line";
    // The log does show a request that is let through.
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
    EXPECT_NE(sim.LogText(), before);
}

TEST(Serve, TheTokenedAddressGivesACookieThatOpensThePage)
{
    SimHarness sim;
    Serve serve(sim.Link());
    const Answer swap = Send(serve.port, {.target = serve.address.substr(serve.address.find('/', 8)), .headers = {}});
    EXPECT_EQ(swap.status, 303) << swap.head;
    const auto at = swap.head.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos) << swap.head;
    const std::string cookie = swap.head.substr(at + 12, swap.head.find(';', at) - at - 12);
    const Answer page = Send(serve.port, {.target = "/", .headers = {"Cookie: " + cookie}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'; script-src 'self'"), std::string::npos) << page.head;
    EXPECT_NE(page.body.find("/page/app.js"), std::string::npos);
    const Answer chart = Send(serve.port, {.target = "/lib/dygraph.min.js", .headers = {"Cookie: " + cookie}});
    EXPECT_EQ(chart.status, 200);
    EXPECT_GT(chart.body.size(), 10000U);
}

TEST(Serve, ClientsThatStallHoldUpNoOther)
{
    SimHarness sim;
    Serve serve(sim.Link());
    // One connects and sends nothing, one sends half a request, one opens an event stream and
    // never reads it.
    Fd silent(Connect(serve.port));
    Fd half(Connect(serve.port));
    SendAll(half.get(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0");
    Fd stream(Connect(serve.port));
    SendAll(stream.get(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port) + "\r\n" + kBearer + "\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        const Answer a = Send(serve.port, {.target = "/api/values?name=id"});
        EXPECT_EQ(a.status, 200) << a.body;
    }
    // The two that never finish a request are dropped once their time is up; the stream stays.
    for (int fd : {silent.get(), half.get()}) {
        const std::string got = ReadUntil(fd, [](const std::string&) { return false; });
        EXPECT_EQ(got, "") << "dropped without an answer";
    }
    pollfd p{stream.get(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1) << "its header and first line wait to be read";
    EXPECT_EQ(p.revents & POLLRDHUP, 0);
}

TEST(Serve, ConnectionsAndEventStreamsAreBounded)
{
    SimHarness sim;
    Serve serve(sim.Link());
    const std::string events = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port) + "\r\n" + kBearer + "\r\n\r\n";
    std::vector<std::unique_ptr<Fd>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<Fd>(Connect(serve.port)));
        SendAll(streams.back()->get(), events);
        const std::string head = ReadUntil(streams.back()->get(), [](const std::string& t) { return t.find("retry: ") != std::string::npos; });
        ASSERT_EQ(Parse(head).status, 200) << head;
    }
    Fd ninth(Connect(serve.port));
    SendAll(ninth.get(), events);
    const Answer refused = Parse(ReadUntil(ninth.get(), [](const std::string&) { return false; }));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("event streams"), std::string::npos) << refused.body;
    // A stream that ends makes room for another.
    streams.pop_back();
    EXPECT_TRUE(WaitFor([&] {
        Fd again(Connect(serve.port));
        SendAll(again.get(), events);
        return Parse(ReadUntil(again.get(), [](const std::string& t) { return t.find("retry: ") != std::string::npos; })).status == 200;
    }));

    // 32 connections in all (on a server of its own, without a port, where none is still
    // going): the next is told so at once, and one that ends makes room.
    Serve other("");
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < 32; ++i)
        idle.push_back(std::make_unique<Fd>(Connect(other.port)));
    const Answer full = Send(other.port, {.target = "/api/state"});
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_NE(full.body.find("too many connections"), std::string::npos) << full.body;
    idle.pop_back();
    EXPECT_TRUE(WaitFor([&] { return Send(other.port, {.target = "/api/state"}).status == 200; }));
}

TEST(Serve, TheEventStreamCarriesEachReading)
{
    SimHarness sim;
    Serve serve(sim.Link());
    Fd stream(Connect(serve.port));
    SendAll(stream.get(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port) + "\r\n" + kBearer + "\r\n\r\n");
    const std::string head = ReadUntil(stream.get(), [](const std::string& t) { return t.find("retry: ") != std::string::npos; });
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
    const std::string events = head + ReadUntil(stream.get(), [](const std::string& t) { return t.find("}\n\n") != std::string::npos; });
    EXPECT_NE(events.find("event: values\ndata: {\"id\":14972}\n\n"), std::string::npos) << events;
}

TEST(Serve, ASignalEndsItWithThePortReleased)
{
    SimHarness sim;
    for (int sig : {SIGINT, SIGTERM}) {
        Serve serve(sim.Link());
        EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
        serve.run().Signal(sig);
        EXPECT_EQ(serve.run().Wait(), 0) << serve.run().ErrText();
        const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
        EXPECT_EQ(get.exit, 0) << get.err;
        EXPECT_EQ(get.out, "14972\n");
    }
}

TEST(Serve, TheTokenComesFromTheOptionTheEnvironmentOrChance)
{
    SimHarness sim;
    struct Case {
        std::vector<std::string> args, env;
        std::string token; // empty: random
    };
    for (const Case& c : {Case{{"--stats"}, {"KV31_TOKEN="}, ""}, Case{{"--stats"}, {"KV31_TOKEN=from-the-environment-1"}, "from-the-environment-1"},
                          Case{{"--token", "from-the-option-12345"}, {"KV31_TOKEN=from-the-environment-1"}, "from-the-option-12345"}}) {
        Serve serve(sim.Link(), c.args, c.env);
        const std::string token = serve.address.substr(serve.address.find("?token=") + 7);
        if (c.token.empty())
            EXPECT_EQ(token.size(), 64U) << serve.address;
        else
            EXPECT_EQ(token, c.token);
        EXPECT_EQ(Send(serve.port, {.target = "/api/state", .headers = {"Authorization: Bearer " + token}}).status, 200);
        serve.run().Signal(SIGTERM);
        EXPECT_EQ(serve.run().Wait(), 0);
    }
}

TEST(Serve, WithoutAPortItServesAndSaysThatNothingIsOpen)
{
    Serve serve("");
    const Answer state = Send(serve.port, {.target = "/api/state"});
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json().value("open", true), false);
    EXPECT_TRUE(state.json()["port"].is_null());
    const Answer values = Send(serve.port, {.target = "/api/values?name=id"});
    EXPECT_EQ(values.status, 503) << values.body;
    EXPECT_NE(values.body.find("no port is open"), std::string::npos) << values.body;
}

TEST(Serve, OpenHandsTheAddressToTheDesktopsOpenerAsOneArgument)
{
    // An xdg-open of the test's own that writes down its arguments, one a line.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv31-serve-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path opened = dir / "opened";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << opened.string() << ".part && mv " << opened.string() << ".part " << opened.string() << "\n";
    }
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    Serve serve("", {"--open", "--token", kToken}, {"PATH=" + dir.string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(opened); }));
    std::ifstream in(opened);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), serve.address + "\n");
    std::filesystem::remove_all(dir);
}

TEST(Serve, StartsOnlyWithAUsableTokenAddressAndPort)
{
    SimHarness sim;
    Listener taken;
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* says;
    };
    for (const Case& c : {Case{{"--port", sim.Link(), "serve", "--token", "short"}, 1, "at least 16"},
                          Case{{"--port", sim.Link(), "serve", "--listen", "example.com:80"}, 1, "--listen"},
                          Case{{"--port", sim.Link(), "serve", "--listen", "127.0.0.1:" + std::to_string(taken.Port())}, 4, "cannot listen"},
                          Case{{"--port", "/dev/kv31-no-such-port", "serve"}, 4, "kv31-no-such-port"},
                          // An address of no interface here (a documentation network): the
                          // warning, then the failure.
                          Case{{"serve", "--listen", "192.0.2.1:0"}, 4, "warning: 192.0.2.1 is not a loopback address"},
                          Case{{"serve", "--listen", "192.0.2.1:0"}, 4, "cannot listen on 192.0.2.1:0"},
                          Case{{"serve", "extra"}, 1, "takes no operands"}}) {
        const ProgramRun run = RunProgram(KV31CTL_PATH, c.args);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
