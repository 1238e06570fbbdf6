// kv31ctl serve against a simulated module on a pseudo-terminal, asked over real HTTP on
// loopback: its answers beside get's, the access rules with nothing reaching the line, clients
// that stall, the event stream, and its end on a signal.
#include "background.h"
#include "loopback.h"
#include "run_program.h"
#include "serial_rates.h"
#include "sim_harness.h"
#include "sim_listeners.h"
#include "test_paths.h"
#include "wait_for.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <future>
#include <thread>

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
    return ::ReadUntil(fd, enough, kWatchdogMs);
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
        // The rules look at one Host and one Origin: a second might name another site.
        {"a second Host", {.target = "/api/values?name=id", .headers = {kBearer, "Host: rebound.example:" + std::to_string(serve.port)}}, 400},
        {"a second Origin", {.target = "/api/values?name=id", .headers = {kBearer, "Origin: http://" + own, "Origin: http://evil.example"}}, 400},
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

    // Connections that send no request keep no one out (on a server of its own, without a
    // port): with 32 of them open, or 100, a request is answered, and the one that waited
    // longest is closed to make room (or has had its time for a request already).
    Serve other("");
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < 32; ++i)
        idle.push_back(std::make_unique<Fd>(Connect(other.port)));
    const Answer full = Send(other.port, {.target = "/api/state"});
    EXPECT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(ReadUntil(idle.front()->get(), [](const std::string&) { return false; }), "") << "closed without an answer";
    for (int i = 0; i < 68; ++i)
        idle.push_back(std::make_unique<Fd>(Connect(other.port)));
    EXPECT_EQ(Send(other.port, {.target = "/api/state"}).status, 200);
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
                          // A taken address given by --listen is named with its likely cause and
                          // the option; no other port is tried.
                          Case{{"--port", sim.Link(), "serve", "--listen", "127.0.0.1:" + std::to_string(taken.Port())}, 4,
                               "the address is in use (another kv31ctl serve, or another program, listens there?); give another address with --listen"},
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

// Without --listen, a taken default port moves the server to the next free one, said on stderr
// and in the address it prints.
TEST(Serve, ATakenDefaultPortMovesToTheNextFreeOne)
{
    // The default is held here, or by someone else already: taken either way.
    Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = LoopbackAddress(8031);
    const bool held = ::bind(holder.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(holder.get(), 4) == 0;
    ASSERT_TRUE(held || errno == EADDRINUSE) << std::strerror(errno);
    Background run({"serve", "--token", kToken}, {"KV31_TOKEN="});
    const std::string address = run.Line();
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0U) << address << run.ErrText();
    const int port = std::stoi(address.substr(17));
    EXPECT_GT(port, 8031);
    EXPECT_LE(port, 8051);
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + kToken);
    EXPECT_NE(run.ErrText().find("127.0.0.1:8031 is in use"), std::string::npos) << run.ErrText();
    EXPECT_NE(run.ErrText().find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << run.ErrText();
    EXPECT_EQ(Send(port, {.target = "/api/state"}).status, 200);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

// --keep-token: made once, private, and the same at the next start; a file others may read, or
// one without a usable token, is refused before anything is opened.
TEST(Serve, AKeptTokenIsPrivateAndTheSameAtEveryStart)
{
    namespace fs = std::filesystem;
    const fs::path config = fs::temp_directory_path() / ("kv31-serve-kept-" + std::to_string(::getpid()));
    fs::remove_all(config);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(), "KV31_TOKEN="};
    const fs::path file = config / "kv31ctl" / "serve-token";
    auto tokenOf = [](const Serve& serve) { return serve.address.substr(serve.address.find("?token=") + 7); };
    std::string first;
    for (int start = 0; start < 2; ++start) {
        Serve serve("", {"--keep-token"}, env);
        const std::string token = tokenOf(serve);
        EXPECT_EQ(token.size(), 64U) << serve.address;
        if (start == 0)
            first = token;
        EXPECT_EQ(token, first) << "a second start made a new token";
        EXPECT_EQ(Send(serve.port, {.target = "/api/state", .headers = {"Authorization: Bearer " + token}}).status, 200);
        serve.run().Signal(SIGTERM);
        EXPECT_EQ(serve.run().Wait(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // --token and KV31_TOKEN come before the kept one.
    {
        Serve serve("", {"--keep-token", "--token", kToken}, env);
        EXPECT_EQ(tokenOf(serve), kToken);
    }
    struct Bad {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    for (const Bad& b : {Bad{"readable by others", [&] { fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add); }, "chmod 600"},
                         Bad{"not a token", [&] { fs::remove(file); std::ofstream(file) << "short\n"; fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace); }, "at least 16"}}) {
        SCOPED_TRACE(b.name);
        b.make();
        const ProgramRun run = RunProgram(KV31CTL_PATH, {"serve", "--keep-token", "--listen", "127.0.0.1:0"}, env);
        EXPECT_EQ(run.exit, 1) << run.err;
        EXPECT_NE(run.err.find(file.string()), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    fs::remove_all(config);
}

// A browser without the key gets a page that says where the address is and how to get in; a
// script keeps the JSON answer.
TEST(Serve, ABrowserWithoutTheKeyIsToldHowToGetIn)
{
    Serve serve("");
    const Answer page = Send(serve.port, {.target = "/", .headers = {"Accept: text/html,*/*;q=0.8", "Accept-Language: en-US"}});
    EXPECT_EQ(page.status, 401);
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
    for (const std::string& says : {"http://127.0.0.1:" + std::to_string(serve.port) + "/?token=", std::string("--open"), std::string("--keep-token")})
        EXPECT_NE(page.body.find(says), std::string::npos) << says;
    const Answer script = Send(serve.port, {.target = "/api/state", .headers = {"Accept: application/json"}});
    EXPECT_EQ(script.status, 401);
    EXPECT_TRUE(script.json().contains("error")) << script.body;
}

// An event stream of a server: its events in order, read as they come.
class Events {
public:
    explicit Events(int port)
        : m_fd(Connect(port))
    {
        SendAll(m_fd.get(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + kBearer + "\r\n\r\n");
        m_text = ReadUntil(m_fd.get(), [](const std::string& t) { return t.find("retry: ") != std::string::npos; });
        m_text.erase(0, m_text.find("\r\n\r\n") + 4);
    }
    struct Event {
        std::string type;
        Json data;
    };
    // The next event of `type` for which `match` holds (the ones before it are kept in All()).
    Event Next(const std::string& type, const std::function<bool(const Json&)>& match = {})
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMs);
        while (std::chrono::steady_clock::now() < giveUp) {
            while (m_next < m_events.size()) {
                const Event& e = m_events[m_next++];
                if (e.type == type && (!match || match(e.data)))
                    return e;
            }
            if (!ReadOne())
                return {};
        }
        return {};
    }
    const std::vector<Event>& All() const { return m_events; }
    // The line's states told so far, in order, each once where it repeats.
    std::vector<std::string> States() const
    {
        std::vector<std::string> states;
        for (const Event& e : m_events)
            if (e.type == "state" && (states.empty() || states.back() != e.data.value("state", "")))
                states.push_back(e.data.value("state", ""));
        return states;
    }
    std::size_t Seen() const { return m_next; }

private:
    bool ReadOne()
    {
        std::size_t end;
        while ((end = m_text.find("\n\n")) == std::string::npos) {
            const std::string more = ReadUntil(m_fd.get(), [](const std::string& t) { return !t.empty(); });
            if (more.empty())
                return false;
            m_text += more;
        }
        const std::string block = m_text.substr(0, end);
        m_text.erase(0, end + 2);
        Event e;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("event: ", 0) == 0)
                e.type = line.substr(7);
            else if (line.rfind("data: ", 0) == 0)
                e.data = Json::parse(line.substr(6), nullptr, false);
        }
        if (!e.type.empty())
            m_events.push_back(e);
        return true;
    }
    Fd m_fd;
    std::string m_text;
    std::vector<Event> m_events;
    std::size_t m_next = 0;
};

// Arrays nested `depth` deep: [[[...]]].
std::string Deep(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

Ask Post(const std::string& target, const std::string& body)
{
    return {.method = "POST", .target = target, .headers = {kBearer, "Content-Type: application/json"}, .body = body};
}

ProgramRun CtlJson(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(KV31CTL_PATH, all, env);
}

TEST(ServeApi, RoutesAnswerAsTheirCommandsDo)
{
    SimHarness sim;
    const std::vector<std::string> env = {"KV31_PORTS=1=" + sim.Link()};
    // The commands first: the server holds the port while it runs.
    const ProgramRun names = CtlJson({"names"});
    const ProgramRun set = CtlJson({"--port", sim.Link(), "set", "output1", "1000"});
    const ProgramRun dump = CtlJson({"--port", sim.Link(), "dump"});
    ASSERT_EQ(dump.exit, 0) << dump.err;
    ASSERT_EQ(set.exit, 0) << set.err;
    Serve serve(sim.Link(), {"--token", kToken}, env);

    const Answer n = Send(serve.port, {.target = "/api/names"});
    EXPECT_EQ(n.status, 200);
    EXPECT_EQ(n.json(), Json::parse(names.out));
    ASSERT_TRUE(n.json().is_array());
    EXPECT_EQ(n.json()[0].value("address", -1), kv31::kRegStationAddress);
    const Answer d = Send(serve.port, {.target = "/api/dump"});
    EXPECT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.json(), Json::parse(dump.out));
    const Answer ports = Send(serve.port, {.target = "/api/ports"});
    ASSERT_EQ(ports.status, 200) << ports.body;
    ASSERT_FALSE(ports.json()["ports"].empty()) << ports.body;
    EXPECT_EQ(ports.json()["ports"][0], (Json{{"port", 1}, {"device", sim.Link()}, {"state", "busy"}, {"description", ""}}))
        << "held by the server; a pseudo-terminal has no stable name";
    // The rates a line to the module can run at: the module's rates that a PC's port takes.
    Json rates = Json::array();
    for (const int rate : kv31::kModuleBaudRates)
        if (rate > 0 && kv31::PcRateIndex(rate))
            rates.push_back(rate);
    EXPECT_EQ(ports.json()["rates"], rates);
    EXPECT_EQ(ports.json().size(), 2U) << ports.body;

    const Answer written = Send(serve.port, Post("/api/values", R"({"output1": 1000})"));
    EXPECT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.json(), Json::parse(set.out));
    const Answer applied = Send(serve.port, Post("/api/apply", "output2 = 2000\nid = 5\n"));
    EXPECT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.json(), (Json{{"ok", true}, {"written", {"output2"}}, {"not_written", Json::array()}, {"skipped", {"id"}}}));
    const Answer applyJson = Send(serve.port, Post("/api/apply", R"({"power-on1": 500})"));
    EXPECT_EQ(applyJson.status, 200) << applyJson.body;
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=output1&name=output2&name=power-on1"}).json(),
              (Json{{"output1", 1000}, {"output2", 2000}, {"power-on1", 500}}));
    for (const char* route : {"/api/restart", "/api/reset"}) {
        const Answer a = Send(serve.port, Post(route, ""));
        EXPECT_EQ(a.status, 200) << route << ": " << a.body;
        EXPECT_EQ(a.json().value("ok", false), true) << route << ": " << a.body;
    }

    // Every frame on the line is kept with its time, direction, hex and meaning.
    const Answer traffic = Send(serve.port, {.target = "/api/traffic"});
    ASSERT_EQ(traffic.status, 200);
    const Json frames = traffic.json()["frames"];
    ASSERT_GE(frames.size(), 2U);
    const Json& first = frames[0];
    EXPECT_EQ(first.value("dir", ""), "sent");
    EXPECT_EQ(frames[1].value("dir", ""), "received");
    EXPECT_EQ(first.value("time", "").size(), 24U) << first;
    EXPECT_EQ(first.value("time", "").back(), 'Z') << first;
    EXPECT_EQ(first.value("hex", "").substr(0, 5), "01 03") << first;
    EXPECT_NE(first.value("meaning", "").find("read"), std::string::npos) << first;
}

TEST(ServeApi, RefusedValuesAndMalformedRequestsSendNothing)
{
    SimHarness sim;
    Serve serve(sim.Link());
    struct Case {
        const char* name;
        Ask ask;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"an output out of range", Post("/api/values", R"({"output1": 99999})"), 400, "output1"},
        {"a good value beside a bad one", Post("/api/values", R"({"output1": 1000, "baud": 1234})"), 400, "baud"},
        {"an unknown name", Post("/api/values", R"({"nonsense": 1})"), 400, "nonsense"},
        {"a value that is an object", Post("/api/values", R"({"output1": {}})"), 400, "output1"},
        {"malformed JSON", Post("/api/values", "{"), 400, "JSON"},
        {"a file with an unknown name", Post("/api/apply", "output1 = 1000\nnonsense = 1\n"), 400, "nonsense"},
        {"a file with a bad value", Post("/api/apply", R"({"output1": 1000, "parity": "sometimes"})"), 400, "parity"},
        {"a trend of unknown names", Post("/api/trend", R"({"names": ["nonsense"]})"), 400, "nonsense"},
        {"a trend too fast", Post("/api/trend", R"({"names": ["id"], "interval_ms": 10})"), 400, "interval_ms"},
        {"a trend in an unknown unit", Post("/api/trend", R"({"names": ["output1"], "units": {"output1": "kV"}})"), 400, "units: output1"},
        {"a unit of a name not in the trend", Post("/api/trend", R"({"names": ["output1"], "units": {"output2": "V"}})"), 400, "not one of the names"},
        {"recording without a folder", Post("/api/trend/record", R"({"on": true})"), 409, "--record-dir"},
        {"recording without on", Post("/api/trend/record", "{}"), 400, "on"},
        {"a connect without a port", Post("/api/connect", R"({"baud": 9600})"), 400, "port"},
        {"a connect at a bad parity", Post("/api/connect", R"({"port": "1", "parity": "maybe"})"), 400, "parity"},
        {"a scan of a bad range", Post("/api/scan", R"({"stations": "9-3"})"), 400, "stations"},
        {"listen without on", Post("/api/listen", "{}"), 400, "on"},
        {"a dump in a bad unit", {.target = "/api/dump?unit=furlongs"}, 400, "unit"},
        // A name twice would leave one of its values unwritten.
        {"a name given twice", Post("/api/values", R"({"output1": 5000, "output1": 7})"), 400, "\"output1\" is given twice"},
        {"a name given twice among others", Post("/api/values", R"({"output1": 5000, "baud": 9600, "output1": 7})"), 400, "\"output1\" is given twice"},
        // Deep nesting is refused before a deep value is built (it cost the server its stack),
        // and what was sent is not echoed.
        {"trend names 100000 deep", Post("/api/trend", R"({"names": )" + Deep(100000) + "}"), 400, "nested deeper than 64 levels"},
        {"a trend interval 100000 deep", Post("/api/trend", R"({"names": ["id"], "interval_ms": )" + Deep(100000) + "}"), 400, "nested deeper than 64 levels"},
        {"trend names 60 deep", Post("/api/trend", R"({"names": )" + Deep(60) + "}"), 400, "names"},
        {"a value 100000 deep", Post("/api/values", R"({"output1": )" + Deep(100000) + "}"), 400, "nested deeper than 64 levels"},
        {"a settings file 100000 deep", Post("/api/apply", R"({"output1": )" + Deep(100000) + "}"), 400, "nested deeper than 64 levels"},
        {"a long unknown name", Post("/api/values", "{\"" + std::string(100000, 'n') + "\": 1}"), 400, "unknown name"},
        {"a long unknown trend name", Post("/api/trend", "{\"names\": [\"" + std::string(100000, 'n') + "\"]}"), 400, "unknown name"},
        {"a long value", Post("/api/values", "{\"output1\": \"" + std::string(100000, '9') + "\"}"), 400, "output1: \"9999"},
        {"a long name given twice", Post("/api/values", "{\"" + std::string(100000, 'n') + "\": 1, \"" + std::string(100000, 'n') + "\": 2}"), 400,
         "is given twice"},
        {"a settings file with a long unknown name", Post("/api/apply", std::string(100000, 'n') + " = 1\n"), 400, "unknown name"},
        {"a settings file with a long name twice", Post("/api/apply", std::string(100000, 'n') + " = 1\n" + std::string(100000, 'n') + " = 2\n"), 400,
         "is given twice"},
        {"a settings file with a long value", Post("/api/apply", "output1 = " + std::string(100000, '9') + "\n"), 400, "output1: \"9999"},
    };
    const std::string before = sim.LogText();
    for (const Case& c : cases) {
        const Answer a = Send(serve.port, c.ask);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
        EXPECT_NE(a.json().value("error", "").find(c.says), std::string::npos) << c.name << ": " << a.body.substr(0, 300);
        EXPECT_LT(a.body.size(), 300U) << c.name << ": the error quotes what was sent at length";
    }
    EXPECT_EQ(sim.LogText(), before) << "a refused request reached the line";
    EXPECT_EQ(Send(serve.port, {.target = "/api/state"}).status, 200) << "the server still answers";
}

// The station register's range, and station 0 (every module on the line), everywhere a
// station is given: a module at a station past 247 is reached and found.
TEST(ServeApi, ConnectAndScanTakeTheStationsAModuleCanBeGiven)
{
    ModuleConfig far;
    far.address = 250;
    far.id = 777;
    SimHarness sim(far);
    Serve serve("");
    struct Case {
        int station;
        int status;
    };
    for (const Case c : {Case{0, 200}, Case{250, 200}, Case{kv31::kStationMax, 200}, Case{kv31::kStationMax + 1, 400}, Case{-1, 400}}) {
        const Answer a = Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"station", c.station}}.dump()));
        EXPECT_EQ(a.status, c.status) << "station " << c.station << ": " << a.body;
        if (c.status == 400) {
            EXPECT_EQ(a.json().value("error", ""), "station: 0..254") << c.station;
        } else {
            EXPECT_EQ(a.json().value("station", -1), c.station) << a.body;
        }
    }
    ASSERT_EQ(Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"station", 250}}.dump())).status, 200);
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).body, "{\"id\":777}");
    ASSERT_EQ(Send(serve.port, Post("/api/disconnect", "")).status, 200);

    const Answer past = Send(serve.port, Post("/api/scan", R"({"stations": "250-255"})"));
    EXPECT_EQ(past.status, 400) << past.body;
    EXPECT_NE(past.json().value("error", "").find("254"), std::string::npos) << past.body;
    Events events(serve.port);
    const Answer scan = Send(serve.port, Post("/api/scan", Json{{"ports", {sim.Link()}}, {"rates", {9600}}, {"stations", "250-250"}}.dump()));
    ASSERT_EQ(scan.status, 202) << scan.body;
    const Json end = events.Next("scan", [](const Json& e) { return e.value("end", false); }).data;
    ASSERT_EQ(end["found"].size(), 1U) << end;
    EXPECT_EQ(end["found"][0].value("station", 0), 250) << end;
    EXPECT_EQ(end["found"][0].value("id", 0), 777) << end;
}

TEST(ServeApi, ConnectOpensThePortDisconnectReleasesIt)
{
    SimHarness sim;
    Serve serve("");
    for (const Ask& ask : {Post("/api/values", R"({"output1": 1000})"), Ask{.target = "/api/dump"}, Post("/api/restart", "")}) {
        const Answer a = Send(serve.port, ask);
        EXPECT_EQ(a.status, 503) << ask.target << ": " << a.body;
        EXPECT_NE(a.body.find("no port is open"), std::string::npos) << a.body;
    }
    const Answer missing = Send(serve.port, Post("/api/connect", R"({"port": "/dev/kv31-no-such-port"})"));
    EXPECT_EQ(missing.status, 503) << missing.body;
    EXPECT_NE(missing.body.find("kv31-no-such-port"), std::string::npos) << missing.body;

    Events events(serve.port);
    const Answer open = Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"baud", 9600}, {"parity", "none"}, {"stop", 1}, {"station", 1}}.dump()));
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_EQ(open.json().value("state", ""), "open");
    EXPECT_EQ(open.json().value("port", ""), sim.Link());
    EXPECT_EQ(events.Next("state").data.value("state", ""), "open");
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).body, "{\"id\":14972}");
    const ProgramRun busy = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
    EXPECT_EQ(busy.exit, 4) << "the port is held while open: " << busy.err;

    const Answer closed = Send(serve.port, Post("/api/disconnect", ""));
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.json().value("state", ""), "closed");
    EXPECT_EQ(closed.json().value("open", true), false);
    EXPECT_EQ(events.Next("state", [](const Json& s) { return s.value("state", "") == "closed"; }).data.value("open", true), false);
    const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
    EXPECT_EQ(get.exit, 0) << get.err;
}

// A port given by its device path, which the system's list does not name (a pseudo-terminal
// here, as /dev/ttyAMA0 or a /dev/serial/by-id/ name would be), stays in GET /api/ports after
// Close, with its device, so the page can open it again; so does one opened by its path later;
// a missing device tried once does not.
TEST(ServeApi, ThePortGivenStaysInTheListAfterClose)
{
    SimHarness sim;
    Serve serve(sim.Link(), {"--token", kToken}, {"KV31_PORTS="});
    auto entriesOf = [&](const std::string& port) {
        const Answer a = Send(serve.port, {.target = "/api/ports"});
        EXPECT_EQ(a.status, 200) << a.body;
        std::vector<Json> found;
        const Json all = a.json();
        for (const Json& p : all["ports"])
            if (p["port"] == port)
                found.push_back(p);
        return found;
    };
    for (const char* when : {"while open", "after Close", "after a missing device was tried"}) {
        SCOPED_TRACE(when);
        const std::vector<Json> entries = entriesOf(sim.Link());
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].value("device", ""), sim.Link());
        EXPECT_EQ(entries[0].value("named", false), true);
        EXPECT_TRUE(entries[0].contains("state") && entries[0].contains("description")) << entries[0].dump();
        if (std::string(when) == "while open") {
            ASSERT_EQ(Send(serve.port, Post("/api/disconnect", "")).status, 200);
        } else if (std::string(when) == "after Close") {
            EXPECT_EQ(Send(serve.port, Post("/api/connect", R"({"port": "/dev/kv31-no-such-port"})")).status, 503);
        }
    }
    EXPECT_TRUE(entriesOf("/dev/kv31-no-such-port").empty());
    const Answer again = Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}}.dump()));
    EXPECT_EQ(again.status, 200) << again.body;
    // A second line opened by its path, then closed: listed too.
    SimHarness other;
    ASSERT_EQ(Send(serve.port, Post("/api/connect", Json{{"port", other.Link()}}.dump())).status, 200);
    ASSERT_EQ(Send(serve.port, Post("/api/disconnect", "")).status, 200);
    for (const std::string& port : {sim.Link(), other.Link()})
        EXPECT_EQ(entriesOf(port).size(), 1U) << port;
}

TEST(ServeApi, TwoClientsSeeTheSameFramesValuesAndState)
{
    SimHarness sim;
    Serve serve(sim.Link());
    Events one(serve.port), two(serve.port);
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
    EXPECT_EQ(Send(serve.port, Post("/api/values", R"({"output1": 1200})")).status, 200);
    for (Events* e : {&one, &two}) {
        ASSERT_EQ(e->Next("frame", [](const Json& f) { return f.value("meaning", "").find("write output1") != std::string::npos; }).type, "frame");
        ASSERT_EQ(e->Next("frame").data.value("dir", ""), "received");
    }
    std::vector<Json> seen[2];
    for (int i = 0; i < 2; ++i)
        for (const auto& e : (i == 0 ? one : two).All())
            seen[i].push_back(Json{{"type", e.type}, {"data", e.data}});
    EXPECT_EQ(seen[0], seen[1]);
    ASSERT_GE(seen[0].size(), 5U) << "a read's two frames and its values, a write's two frames";
    EXPECT_EQ(seen[0][2], (Json{{"type", "values"}, {"data", {{"id", 14972}}}}));
    EXPECT_EQ(Send(serve.port, {.target = "/api/traffic"}).json()["frames"].size(), 4U);
}

TEST(ServeApi, AUserReadWaitsBehindAtMostOnePoll)
{
    // Slow replies: a poll of four values takes four of them, and the trend is due again long
    // before it ends, so once a poll is under way the next one waits. The user's read is asked
    // while a poll is being read (its second request on the line): without the user's lane it
    // would wait behind that poll and the one waiting.
    Knobs slow;
    slow.replyDelayMs = 100;
    SimHarness sim(ModuleConfig{}, slow);
    Serve serve(sim.Link());
    Events events(serve.port);
    ASSERT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["id", "baud", "output1", "output2"], "interval_ms": 50})")).status, 200);
    // The fewest polled requests between a reading (a poll's end) and the user's read, over a
    // few tries (a try whose request comes late, as the next poll starts, sees two): one poll
    // is four.
    std::size_t fewest = 100;
    for (int attempt = 0; attempt < 5 && fewest > 4; ++attempt) {
        events.Next("reading");
        const std::size_t from = events.Seen();
        for (int sent = 0; sent < 2; ++sent)
            events.Next("frame", [](const Json& f) { return f.value("dir", "") == "sent"; });
        const Answer a = Send(serve.port, {.target = "/api/values?name=temperature"});
        ASSERT_EQ(a.status, 200) << a.body;
        events.Next("frame", [](const Json& f) { return f.value("dir", "") == "sent" && f.value("meaning", "").find("temperature") != std::string::npos; });
        std::size_t polled = 0;
        for (std::size_t i = from; i + 1 < events.Seen(); ++i)
            polled += events.All()[i].type == "frame" && events.All()[i].data.value("dir", "") == "sent";
        fewest = std::min(fewest, polled);
    }
    EXPECT_LE(fewest, 4U);
    EXPECT_EQ(Send(serve.port, {.method = "DELETE", .target = "/api/trend"}).status, 200);
}

TEST(ServeApi, TheTrendShowsASilentModuleAsAGap)
{
    SimHarness sim;
    Serve serve(sim.Link(), {"--token", kToken, "--timeout", "100", "--retries", "0"});
    Events events(serve.port);
    const Answer started = Send(serve.port, Post("/api/trend", R"({"names": ["output1", "id"], "interval_ms": 100, "unit": "V"})"));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json()["trend"], (Json{{"names", {"output1", "id"}}, {"interval_ms", 100}, {"unit", "V"}}));
    const Json good = events.Next("reading").data;
    EXPECT_TRUE(good["values"].contains("output1")) << good;
    EXPECT_EQ(good["units"], (Json{{"output1", "V"}, {"id", ""}})) << good;
    EXPECT_EQ(good.value("time", "").size(), 24U) << good;

    sim.Replug([](Server& server) { server.Unplug(0); });
    const Json gap = events.Next("reading", [](const Json& r) { return r.contains("error"); }).data;
    EXPECT_FALSE(gap.contains("values")) << gap;
    EXPECT_NE(gap.value("error", "").find("no reply"), std::string::npos) << gap;
    EXPECT_EQ(gap.value("gap", ""), "no reply") << gap;
    EXPECT_EQ(events.States(), (std::vector<std::string>{"open", "silent"})) << "open as the trend started";
    const Answer silent = Send(serve.port, {.target = "/api/values?name=id"});
    EXPECT_EQ(silent.status, 503) << silent.body;

    sim.Replug([](Server& server) { server.AddModule(0, ModuleConfig{}); });
    EXPECT_TRUE(events.Next("reading", [](const Json& r) { return r.contains("values"); }).data["values"].contains("id"));
    EXPECT_EQ(events.States(), (std::vector<std::string>{"open", "silent", "open"}));
    EXPECT_EQ(Send(serve.port, {.method = "DELETE", .target = "/api/trend"}).json()["trend"], Json(nullptr));
    // A signal ends it while a trend runs, cleanly.
    EXPECT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["id"], "interval_ms": 50})")).status, 200);
    events.Next("reading");
    serve.run().Signal(SIGTERM);
    EXPECT_EQ(serve.run().Wait(), 0) << serve.run().ErrText();
}

// The readings a trend took, as GET /api/trend keeps them: every segment's series and readings.
struct Kept {
    std::vector<Json> series;   // each segment's
    std::vector<Json> readings; // each segment's
};

Kept KeptOf(const Json& history)
{
    Kept k;
    for (const Json& s : history["segments"]) {
        k.series.push_back(s["series"]);
        k.readings.push_back(s["readings"]);
    }
    return k;
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files.push_back(e.path());
    // In the order they were made: a second file of the same second has "-2" added.
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) {
        return std::pair(x.string().size(), x.string()) < std::pair(y.string().size(), y.string());
    });
    return files;
}

std::vector<std::string> LinesOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ServeApi, TheTrendKeepsItsReadingsEachValueInItsOwnUnitAndRecordsThemToAFile)
{
    SimHarness sim;
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kv31-serve-record";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Serve serve(sim.Link(), {"--token", kToken, "--record-dir", dir.string()}, {"TZ=CST-8"});
    ASSERT_EQ(Send(serve.port, Post("/api/values", R"({"output1": 8000, "output2": 4000})")).status, 200);
    Events events(serve.port);
    const auto readings = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(events.Next("reading", [](const Json& r) { return r.contains("values"); }).data.is_object());
    };

    // Each value in the unit the page shows it in; id has none.
    ASSERT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["output1", "output2", "id"], "interval_ms": 50, "units": {"output1": "V", "output2": "raw"}})"))
                  .status,
              200);
    const Json first = events.Next("reading", [](const Json& r) { return r.contains("values"); }).data;
    EXPECT_EQ(first["units"], (Json{{"output1", "V"}, {"output2", "counts"}, {"id", ""}})) << first;
    EXPECT_EQ(first["values"]["output2"], 4000) << first;
    const Answer record = Send(serve.port, Post("/api/trend/record", R"({"on": true})"));
    ASSERT_EQ(record.status, 200) << record.body;
    EXPECT_TRUE(record.json().value("on", false)) << record.body;
    readings(3);
    const Answer plan = Send(serve.port, {.target = "/api/trend"});
    EXPECT_EQ(plan.json()["trend"]["units"], (Json{{"output1", "V"}, {"output2", "raw"}})) << plan.body;

    // output1 switched to counts: a new segment, output2 goes on in the same unit.
    ASSERT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["output1", "output2", "id"], "interval_ms": 50, "units": {"output1": "raw", "output2": "raw"}})"))
                  .status,
              200);
    readings(3);
    const Json stopped = Send(serve.port, {.method = "DELETE", .target = "/api/trend"}).json();
    EXPECT_EQ(stopped["trend"], Json(nullptr));
    EXPECT_EQ(events.Next("reading", [](const Json& r) { return r.contains("gap"); }).data.value("gap", ""), "stopped");

    // A reload (another client) gets everything back.
    const Answer history = Send(serve.port, {.target = "/api/trend"});
    ASSERT_EQ(history.status, 200) << history.body.substr(0, 300);
    EXPECT_EQ(history.json()["trend"], Json(nullptr));
    const Kept kept = KeptOf(history.json());
    ASSERT_EQ(kept.series.size(), 2U) << history.body.substr(0, 600);
    EXPECT_EQ(kept.series[0], Json::parse(R"([{"name": "output1", "unit": "V"}, {"name": "output2", "unit": "counts"}, {"name": "id", "unit": ""}])"));
    EXPECT_EQ(kept.series[1], Json::parse(R"([{"name": "output1", "unit": "counts"}, {"name": "output2", "unit": "counts"}, {"name": "id", "unit": ""}])"));
    EXPECT_GE(kept.readings[0].size(), 4U);
    for (const Json& r : kept.readings[0])
        EXPECT_EQ(r, (Json{r[0], 8000.0 * 10 / kv31::kOutputFullScale, 4000, 14972})) << "in V";
    const Json& last = kept.readings[1].back();
    EXPECT_EQ(last[1], "stopped") << last;
    for (std::size_t i = 0; i + 1 < kept.readings[1].size(); ++i)
        EXPECT_EQ(kept.readings[1][i], (Json{kept.readings[1][i][0], 8000, 4000, 14972})) << "in counts";

    // The recording: a file for each set of series, named by the server in its folder, with
    // local times (the offset in the header) and the stop as a gap.
    const std::vector<std::filesystem::path> files = FilesIn(dir);
    ASSERT_EQ(files.size(), 2U);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("kv31-trend-14972-", 0), 0U) << name;
    const std::vector<std::string> a = LinesOf(files[0]), b = LinesOf(files[1]);
    ASSERT_GE(a.size(), 3U);
    ASSERT_GE(b.size(), 3U);
    EXPECT_EQ(a[0], "time (UTC+08:00),output1 [V],output2 [counts],id,gap\r");
    EXPECT_EQ(b[0], "time (UTC+08:00),output1 [counts],output2 [counts],id,gap\r");
    EXPECT_EQ(a[1].substr(23), ",5,4000,14972,\r") << a[1];
    EXPECT_EQ(b.back().substr(23), ",,,,stopped\r") << b.back();
    // The times are the history's, in UTC+8.
    const std::int64_t ms = kept.readings[1].back()[0].get<std::int64_t>() + 8 * 3600 * 1000;
    const std::int64_t day = ms / 86'400'000, inDay = ms % 86'400'000;
    char clock[64];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", static_cast<int>(inDay / 3'600'000), static_cast<int>(inDay / 60'000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
    EXPECT_EQ(b.back().substr(11, 12), clock) << b.back() << " (day " << day << ")";
    EXPECT_EQ(Send(serve.port, {.target = "/api/trend"}).json()["recording"]["file"], files[1].string());

    // Forgotten on request; a recording ends on request.
    EXPECT_EQ(Send(serve.port, {.method = "DELETE", .target = "/api/trend/history"}).status, 200);
    EXPECT_EQ(Send(serve.port, {.target = "/api/trend"}).json()["segments"], Json::array());
    EXPECT_FALSE(Send(serve.port, Post("/api/trend/record", R"({"on": false})")).json().value("on", true));
    std::filesystem::remove_all(dir);
}

TEST(ServeApi, ListeningSendsNothingAndEndsWithThePortBack)
{
    SimHarness sim;
    Serve serve(sim.Link());
    Events events(serve.port);
    const Answer on = Send(serve.port, Post("/api/listen", R"({"on": true})"));
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.json().value("listening", false), true);
    EXPECT_EQ(on.json().value("open", true), false);
    const std::string before = sim.LogText();
    EXPECT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["id"], "interval_ms": 50})")).status, 200);
    for (const Ask& ask : {Ask{.target = "/api/values?name=id"}, Post("/api/values", R"({"output1": 1000})"), Ask{.target = "/api/dump"}}) {
        const Answer a = Send(serve.port, ask);
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_NE(a.body.find("bus monitor"), std::string::npos) << a.body;
    }
    const Answer off = Send(serve.port, Post("/api/listen", R"({"on": false})"));
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(off.json().value("listening", true), false);
    EXPECT_EQ(sim.LogText(), before) << "something was sent while listening";
    // The trend goes on once the port is back.
    EXPECT_TRUE(events.Next("reading").data.contains("values"));
}

TEST(ServeApi, ScanTellsItsProgressAndFindsWhatScanFinds)
{
    SimHarness sim;
    const ProgramRun scan = CtlJson({"--port", sim.Link(), "--rates", "9600,19200", "--stations", "1-2", "scan"});
    ASSERT_EQ(scan.exit, 0) << scan.err;
    Serve serve(sim.Link());
    Events events(serve.port);
    const Answer a = Send(serve.port, Post("/api/scan", Json{{"ports", {sim.Link()}}, {"rates", {9600, 19200}}, {"stations", "1-2"}}.dump()));
    EXPECT_EQ(a.status, 202) << a.body;
    const Json progress = events.Next("scan").data;
    EXPECT_EQ(progress.value("total", 0), 12) << progress;
    EXPECT_EQ(progress.value("port", ""), sim.Link()) << progress;
    EXPECT_EQ(progress.value("baud", 0), 9600) << progress;
    EXPECT_EQ(progress.value("parity", ""), "none") << progress;
    EXPECT_EQ(progress.value("stop", 0), 1) << progress;
    EXPECT_EQ(progress.value("device", ""), sim.Link()) << progress;
    EXPECT_FALSE(progress.contains("gateway")) << progress;
    const Json end = events.Next("scan", [](const Json& s) { return s.contains("end"); }).data;
    EXPECT_EQ(end["found"], Json::parse(scan.out)) << end;
    // The line's own port is open again after the search.
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
}

TEST(ServeApi, AGatewayThatGoesAwayIsLostAndTakenUpAgainWhenItReturns)
{
    auto sim = std::make_unique<SimListeners>(std::vector<std::string>{"--rtu-tcp", "127.0.0.1:0"});
    const int port = sim->RtuTcpPort();
    ASSERT_GT(port, 0);
    Serve serve(sim->RtuTcp(), {"--token", kToken, "--timeout", "200", "--retries", "0"});
    Events events(serve.port);
    ASSERT_EQ(Send(serve.port, Post("/api/trend", R"({"names": ["id"], "interval_ms": 100})")).status, 200);
    ASSERT_TRUE(events.Next("reading").data.contains("values"));

    sim.reset();
    const Json gap = events.Next("reading", [](const Json& r) { return r.contains("error"); }).data;
    EXPECT_FALSE(gap.contains("values")) << gap;
    const Answer lost = Send(serve.port, {.target = "/api/values?name=id"});
    EXPECT_EQ(lost.status, 503) << lost.body;
    ASSERT_TRUE(events.Next("state", [](const Json& s) { return s.value("state", "") == "reconnecting"; }).type == "state") << "tried again";
    const Answer away = Send(serve.port, {.target = "/api/values?name=id"});
    EXPECT_NE(away.body.find("the gateway is lost"), std::string::npos) << "a gateway, not an adapter: " << away.body;

    sim = std::make_unique<SimListeners>(std::vector<std::string>{"--rtu-tcp", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(sim->RtuTcpPort(), port);
    EXPECT_TRUE(events.Next("reading", [](const Json& r) { return r.contains("values"); }).data["values"].contains("id"));
    const std::vector<std::string> states = events.States();
    ASSERT_GE(states.size(), 3U);
    EXPECT_EQ(states.back(), "open");
    EXPECT_NE(std::find(states.begin(), states.end(), "lost"), states.end()) << testing::PrintToString(states);
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
    // The readings kept show the time the gateway was away as gaps that say so.
    const Json kept = Send(serve.port, {.target = "/api/trend"}).json();
    std::vector<std::string> gaps;
    for (const Json& segment : kept["segments"])
        for (const Json& r : segment["readings"])
            if (r[1].is_string())
                gaps.push_back(r[1]);
    EXPECT_NE(std::find(gaps.begin(), gaps.end(), "lost"), gaps.end()) << kept.dump().substr(0, 600);
}

TEST(ServeApi, ListeningOnATapGivesTheMonitorsRecords)
{
    // The server on a tap of the line (every byte of the line appears there), a master on the
    // line itself: what it asks comes as monitor events, each as monitor --json prints it.
    SimHarness sim;
    const std::string tap = sim.Link() + "-tap";
    sim.Replug([&](Server& server) {
        std::string error;
        ASSERT_TRUE(server.AddTap(0, tap, error)) << error;
    });
    Serve serve(tap);
    Events events(serve.port);
    ASSERT_EQ(Send(serve.port, Post("/api/listen", R"({"on": true})")).status, 200);
    const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
    ASSERT_EQ(get.exit, 0) << get.err;
    const Json record = events.Next("monitor").data;
    EXPECT_EQ(record.value("kind", ""), "exchange") << record;
    EXPECT_EQ(record.value("station", 0), 1) << record;
    EXPECT_EQ(record.value("request", ""), "01 03 00 21 00 01 D4 00") << record;
    EXPECT_NE(record.value("text", "").find("id = 14972"), std::string::npos) << record;
    // The records kept for a download: as the events gave them, and as a capture of link type
    // 147 with the request and the reply, each a record of its own, the reply not before it.
    const Answer kept = Send(serve.port, {.target = "/api/monitor"});
    ASSERT_EQ(kept.status, 200) << kept.body;
    ASSERT_FALSE(kept.json()["records"].empty()) << kept.body;
    EXPECT_EQ(kept.json()["records"][0], record);
    const Answer capture = Send(serve.port, {.target = "/api/monitor.pcap"});
    ASSERT_EQ(capture.status, 200);
    EXPECT_NE(capture.head.find("Content-Type: application/vnd.tcpdump.pcap"), std::string::npos) << capture.head;
    EXPECT_NE(capture.head.find("attachment; filename=\"kv31-monitor-"), std::string::npos) << capture.head;
    const std::string& b = capture.body;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<std::uint8_t>(b.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    ASSERT_GE(b.size(), 24U);
    EXPECT_EQ(u32(0), 0xA1B2C3D4U);
    EXPECT_EQ(u32(20), 147U);
    std::vector<std::string> frames;
    std::vector<std::uint64_t> times;
    for (std::size_t at = 24; at + 16 <= b.size();) {
        const std::uint32_t length = u32(at + 8);
        times.push_back(std::uint64_t{u32(at)} * 1000000 + u32(at + 4));
        frames.push_back(b.substr(at + 16, length));
        at += 16 + length;
    }
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[0], std::string("\x01\x03\x00\x21\x00\x01\xD4\x00", 8));
    EXPECT_EQ(frames[1].substr(0, 3), std::string("\x01\x03\x02", 3));
    EXPECT_EQ(times[0], record["time_us"].get<std::uint64_t>());
    EXPECT_GE(times[1], times[0]);
    // A signal ends it while it listens, with the tap let go.
    serve.run().Signal(SIGINT);
    EXPECT_EQ(serve.run().Wait(), 0) << serve.run().ErrText();
    Serve again(tap);
    EXPECT_EQ(Send(again.port, {.target = "/api/state"}).json().value("open", false), true);
}

// ---- The line follows the module

// The requests the simulator heard.
std::size_t Heard(SimHarness& sim)
{
    const std::string log = sim.LogText();
    std::size_t n = 0;
    for (auto at = log.find("RX:"); at != std::string::npos; at = log.find("RX:", at + 1))
        ++n;
    return n;
}

TEST(ServeLine, ARestartAtNewLineSettingsIsFollowedThere)
{
    SimHarness sim;
    Serve serve(sim.Link());
    Events events(serve.port);
    ASSERT_EQ(Send(serve.port, Post("/api/values", R"({"output1": 8000, "baud": "19200", "parity": "even", "station": 5})")).status, 200);
    const Json before = Send(serve.port, {.target = "/api/state"}).json();
    EXPECT_EQ(before.value("baud", 0), 9600) << "written line settings wait for the restart";
    const Answer restarted = Send(serve.port, Post("/api/restart", ""));
    ASSERT_EQ(restarted.status, 200) << restarted.body;
    const Json a = restarted.json();
    EXPECT_EQ(a["answers_at"], (Json{{"station", 5}, {"baud", 19200}, {"parity", "even"}, {"stop", 1}})) << a;
    EXPECT_EQ(a.value("moved", false), true) << a;
    EXPECT_NE(a.value("text", "").find("station 5"), std::string::npos) << a;
    for (const Json& state : {a["state"], Send(serve.port, {.target = "/api/state"}).json()}) {
        EXPECT_EQ(state.value("state", ""), "open") << state;
        EXPECT_EQ(state.value("baud", 0), 19200) << state;
        EXPECT_EQ(state.value("parity", ""), "even") << state;
        EXPECT_EQ(state.value("station", 0), 5) << state;
    }
    // Every tab saw the line go through restarting to open at the new settings.
    const Json restarting = events.Next("state", [](const Json& s) { return s.value("state", "") == "restarting"; }).data;
    EXPECT_EQ(restarting.value("baud", 0), 19200) << restarting;
    EXPECT_EQ(events.Next("state", [](const Json& s) { return s.value("state", "") == "open"; }).data.value("station", 0), 5);
    // The module answers there, with its outputs at their power-on values.
    const Answer values = Send(serve.port, {.target = "/api/values?name=id&name=output1"});
    EXPECT_EQ(values.status, 200) << values.body;
    EXPECT_EQ(values.json(), (Json{{"id", 14972}, {"output1", 0}})) << values.body;

    // Nothing moved: the line stays where it is.
    const Answer again = Send(serve.port, Post("/api/restart", ""));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json().value("moved", true), false) << again.body;
    EXPECT_FALSE(again.json().contains("text")) << again.body;
    EXPECT_EQ(again.json()["state"].value("station", 0), 5) << again.body;

    // To station 0 (every module on the line): no reply to read settings from or to follow.
    const Answer everyone = Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"station", 0}, {"parity", "none"}}.dump()));
    ASSERT_EQ(everyone.status, 200) << everyone.body;
    const Answer broadcast = Send(serve.port, Post("/api/restart", ""));
    ASSERT_EQ(broadcast.status, 200) << broadcast.body;
    EXPECT_EQ(broadcast.json()["state"].value("state", ""), "open") << broadcast.body;
    EXPECT_EQ(broadcast.json()["answers_at"].value("station", -1), 0) << broadcast.body;
    EXPECT_NE(sim.LogText().find("RX: 00 06 00 25"), std::string::npos) << sim.LogText();
}

TEST(ServeLine, ARestartWithoutAnAnswerSendsNoKey)
{
    ModuleConfig elsewhere;
    elsewhere.address = 9;
    SimHarness sim(elsewhere);
    Serve serve(sim.Link(), {"--token", kToken, "--timeout", "100", "--retries", "0"});
    const Answer a = Send(serve.port, Post("/api/restart", ""));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_NE(a.body.find("nothing was sent"), std::string::npos) << a.body;
    EXPECT_EQ(sim.LogText().find("RX: 01 06 00 25"), std::string::npos) << "the restart key went out: " << sim.LogText();
    EXPECT_EQ(Send(serve.port, {.target = "/api/state"}).json().value("state", ""), "silent");
}

TEST(ServeLine, ASilentModuleIsToldAtTheFirstTimeoutNotAtTheEndOfTheRead)
{
    ModuleConfig elsewhere;
    elsewhere.address = 5;
    SimHarness sim(elsewhere);
    Serve serve(sim.Link(), {"--token", kToken, "--timeout", "300", "--retries", "1"});
    Events events(serve.port);
    // Six values, each asked twice at 300 ms: the read takes over 3 s; the line is silent
    // after the first timeout.
    const auto asked = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] {
        return Send(serve.port, {.target = "/api/values?name=id&name=baud&name=parity&name=stop&name=output1&name=output2"});
    });
    const Json silent = events.Next("state", [](const Json& s) { return s.value("state", "") == "silent"; }).data;
    const auto told = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "silent only once the read ended";
    EXPECT_LT(told, std::chrono::milliseconds(1500));
    // The state says where the module was asked: the page builds its words from these.
    EXPECT_EQ(silent.value("station", 0), 1) << silent;
    EXPECT_EQ(silent.value("baud", 0), 9600) << silent;
    EXPECT_EQ(read.get().status, 503);
}

TEST(ServeLine, ListenOnlySendsNothingAndTellsOfAnotherMaster)
{
    // serve listens on a tap of the line; a master on the line itself.
    SimHarness sim;
    const std::string tap = sim.Link() + "-tap";
    sim.Replug([&](Server& server) {
        std::string error;
        ASSERT_TRUE(server.AddTap(0, tap, error)) << error;
    });
    Serve serve(tap, {"--token", kToken, "--listen-only"});
    Events events(serve.port);
    const Json state = Send(serve.port, {.target = "/api/state"}).json();
    EXPECT_EQ(state.value("state", ""), "listening") << state;
    EXPECT_EQ(state.value("open", true), false) << state;
    EXPECT_EQ(state.value("other_master", true), false) << state;
    for (const Ask& ask : {Ask{.target = "/api/values?name=id"}, Post("/api/restart", ""), Post("/api/reset", R"({"arm": true})")}) {
        const Answer a = Send(serve.port, ask);
        EXPECT_EQ(a.status, 503) << ask.target << ": " << a.body;
        EXPECT_NE(a.body.find("bus monitor"), std::string::npos) << a.body;
    }
    EXPECT_EQ(Heard(sim), 0U) << sim.LogText();
    const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
    ASSERT_EQ(get.exit, 0) << get.err;
    EXPECT_EQ(events.Next("state", [](const Json& s) { return s.value("other_master", false); }).data.value("state", ""), "listening");
    EXPECT_EQ(Send(serve.port, {.target = "/api/state"}).json().value("other_master", false), true);
    EXPECT_EQ(Heard(sim), 1U) << "the other master's request alone: " << sim.LogText();

    const ProgramRun portless = RunProgram(KV31CTL_PATH, {"serve", "--listen-only", "--listen", "127.0.0.1:0", "--token", kToken});
    EXPECT_EQ(portless.exit, 1) << "a usage error: " << portless.err;
    EXPECT_NE(portless.err.find("--port"), std::string::npos) << portless.err;
}

TEST(ServeLine, EveryChangeOfTheLineReachesEveryStreamAndNothingElseDoes)
{
    SimHarness sim;
    Serve serve(sim.Link());
    Events one(serve.port), two(serve.port);
    const std::string connect = Json{{"port", sim.Link()}, {"station", 2}}.dump();
    ASSERT_EQ(Send(serve.port, Post("/api/connect", connect)).status, 200);
    for (Events* e : {&one, &two}) {
        const Json s = e->Next("state").data;
        EXPECT_EQ(s.value("state", ""), "open") << s;
        EXPECT_EQ(s.value("station", 0), 2) << "the state word stayed open; the station changed: " << s;
    }
    // Reads that change only the counters send no state.
    ASSERT_EQ(Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"station", 1}}.dump())).status, 200);
    one.Next("state", [](const Json& s) { return s.value("station", 0) == 1; });
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);
    ASSERT_EQ(Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"baud", 19200}}.dump())).status, 200);
    const Json moved = one.Next("state").data;
    EXPECT_EQ(moved.value("baud", 0), 19200) << "the next state after the reads is the new rate: " << moved;
    EXPECT_EQ(moved["counters"].value("requests", 0), 3) << moved;
}

TEST(ServeLine, CloseGoesAheadOfTheReadsThatWait)
{
    Knobs slow;
    slow.replyDelayMs = 300;
    SimHarness sim(ModuleConfig{}, slow);
    Serve serve(sim.Link());
    Events events(serve.port);
    // A read of many values on the line (as Read all), and reads waiting behind it.
    std::vector<std::future<Answer>> reads;
    for (int i = 0; i < 6; ++i) {
        const std::string target = i == 0 ? "/api/values?name=id&name=baud&name=parity&name=stop&name=output1&name=output2&name=station" : "/api/values?name=id";
        reads.push_back(std::async(std::launch::async, [&serve, target] { return Send(serve.port, {.target = target}); }));
        if (i == 0)
            events.Next("frame", [](const Json& f) { return f.value("dir", "") == "sent"; });
    }
    // The reads wait in the queue (the first on the line) when the close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    const Answer closed = Send(serve.port, Post("/api/disconnect", ""));
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.json().value("state", ""), "closed");
    EXPECT_EQ(events.Next("state", [](const Json& s) { return s.value("state", "") == "closed"; }).data.value("open", true), false);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000)) << "the close waited for the queued reads";
    int refused = 0;
    for (auto& r : reads) {
        const Answer a = r.get();
        if (a.status == 503) {
            ++refused;
            EXPECT_TRUE(a.body.find("no port is open") != std::string::npos || a.body.find("interrupted") != std::string::npos) << a.body;
        }
    }
    EXPECT_EQ(refused, 6) << "the read on the line ends with the close, and those behind it are dropped";
    EXPECT_LE(Heard(sim), 2U) << sim.LogText();
    const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "get", "id"});
    EXPECT_EQ(get.exit, 0) << "the port is free: " << get.err;
}

TEST(ServeLine, AnArmedResetIsRepeatedUntilTheModuleTakesItAndTheLineFollows)
{
    ModuleConfig moved;
    moved.address = 7;
    moved.baudCode = 6; // 19200
    SimHarness sim(moved);
    sim.clockMs = 60000; // long after its start: the reset window is shut
    Serve serve(sim.Link(), {"--token", kToken, "--timeout", "200"});
    Events events(serve.port);
    ASSERT_EQ(Send(serve.port, Post("/api/connect", Json{{"port", sim.Link()}, {"baud", 19200}, {"station", 7}}.dump())).status, 200);
    const Answer once = Send(serve.port, Post("/api/reset", ""));
    EXPECT_EQ(once.status, 400) << once.body;
    EXPECT_NE(once.body.find("arm it"), std::string::npos) << once.body;

    const Answer armed = Send(serve.port, Post("/api/reset", R"({"arm": true})"));
    ASSERT_EQ(armed.status, 202) << armed.body;
    EXPECT_EQ(armed.json().value("reset_armed", false), true) << armed.body;
    const Json second = events.Next("reset", [](const Json& r) { return r.value("attempts", 0) >= 2; }).data;
    EXPECT_EQ(second.value("last", ""), "refused") << second;
    EXPECT_FALSE(second.contains("end")) << second;
    // Switched off and on: its window opens, and the next attempt is taken.
    sim.Replug([](Server& server) { server.ModuleAt(0)->Restart(); });
    const Json end = events.Next("reset", [](const Json& r) { return r.contains("end"); }).data;
    EXPECT_EQ(end.value("ok", false), true) << end;
    EXPECT_EQ(end.value("baud", 0), 9600) << end;
    const Json open = events.Next("state", [](const Json& s) { return s.value("state", "") == "open" && s.value("baud", 0) == 9600; }).data;
    EXPECT_EQ(open.value("station", 0), 1) << open;
    EXPECT_EQ(open.value("reset_armed", true), false) << open;
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=id"}).status, 200);

    // Armed and cancelled: the attempts stop.
    sim.clockMs = 120000;
    ASSERT_EQ(Send(serve.port, Post("/api/reset", R"({"arm": true})")).status, 202);
    events.Next("reset", [](const Json& r) { return r.value("attempts", 0) >= 1; });
    const Answer cancelled = Send(serve.port, {.method = "DELETE", .target = "/api/reset"});
    EXPECT_EQ(cancelled.json().value("reset_armed", true), false) << cancelled.body;
    EXPECT_EQ(events.Next("reset", [](const Json& r) { return r.contains("end"); }).data.value("cancelled", false), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // an attempt on the line ends
    const std::size_t heard = Heard(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(Heard(sim), heard) << "resets after the cancel";
}

} // namespace

TEST(ServeApi, ApplyPreviewsAgainstTheModuleAndKeepsItsStationAndLine)
{
    SimHarness sim;
    Serve serve(sim.Link());
    // A file dumped from another module: its station and rate, an output, a read-only ID.
    const std::string file = R"({"station": 5, "baud": 19200, "output1": 4000, "output2": 0, "id": 77})";
    ASSERT_EQ(Send(serve.port, Post("/api/values", R"({"output2": 0})")).status, 200);

    const Answer preview = Send(serve.port, Post("/api/apply?preview=1&line=keep", file));
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.json(), (Json{{"changes", {{{"name", "output1"}, {"module", 0}, {"file", 4000}, {"at_restart", false}}}},
                                    {"unchanged", {"output2"}},
                                    {"kept", {{{"name", "station"}, {"module", 1}, {"file", 5}}, {{"name", "baud"}, {"module", 9600}, {"file", 19200}}}}}));
    // Taken from the file, the station and rate are changes that wait for the restart.
    const Answer taking = Send(serve.port, Post("/api/apply?preview=1&line=file&unit=V", file));
    ASSERT_EQ(taking.status, 200) << taking.body;
    EXPECT_EQ(taking.json()["kept"], Json::array());
    ASSERT_EQ(taking.json()["changes"].size(), 3U) << taking.body;
    EXPECT_EQ(taking.json()["changes"][0]["file"], "2.5000V") << "in the unit asked";
    EXPECT_EQ(taking.json()["changes"][2], (Json{{"name", "baud"}, {"module", 9600}, {"file", 19200}, {"at_restart", true}}));
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=output1"}).json(), (Json{{"output1", 0}})) << "a preview writes nothing";

    const Answer kept = Send(serve.port, Post("/api/apply?line=keep", file));
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.json(), (Json{{"ok", true}, {"written", {"output1", "output2"}}, {"not_written", Json::array()}, {"skipped", {"id"}},
                                 {"kept", {"station", "baud"}}}));
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=station&name=baud&name=output1"}).json(),
              (Json{{"station", 1}, {"baud", 9600}, {"output1", 4000}}));

    const Answer taken = Send(serve.port, Post("/api/apply", R"({"baud": 19200, "output1": 100})"));
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.json()["restart_pending"], (Json{{"baud", true}})) << "the module answers at 9600 until its restart";

    for (const auto& [target, says] : std::vector<std::pair<std::string, std::string>>{
             {"/api/apply?line=maybe", "line: keep"}, {"/api/apply?line=keep&preview=1&unit=volt", "unit"}}) {
        const Answer refused = Send(serve.port, Post(target, file));
        EXPECT_EQ(refused.status, 400) << target;
        EXPECT_NE(refused.json().value("error", "").find(says), std::string::npos) << refused.body;
    }
    EXPECT_EQ(Send(serve.port, Post("/api/apply?line=keep", R"({"station": 9, "id": 1})")).status, 400) << "nothing left to write";
}

TEST(ServeApi, AReadStopsAtTheFirstNameWithoutAReply)
{
    SimHarness sim;
    Serve serve(sim.Link(), {"--token", kToken, "--timeout", "100", "--retries", "0"});
    sim.Replug([](Server& server) { server.Unplug(0); });
    const auto before = Send(serve.port, {.target = "/api/state"}).json()["counters"].value("requests", -1);
    const Answer silent = Send(serve.port, {.target = "/api/values?name=id&name=baud&name=station"});
    EXPECT_EQ(silent.status, 503) << silent.body;
    EXPECT_EQ(silent.json()["not_asked"], (Json{"baud", "station"})) << silent.body;
    EXPECT_EQ(silent.json()["values"], (Json{{"id", nullptr}}));
    EXPECT_NE(silent.json().value("error", "").find("id: "), std::string::npos) << silent.body;
    EXPECT_EQ(Send(serve.port, {.target = "/api/state"}).json()["counters"].value("requests", -1), before + 1) << "one request, one timeout";
}

TEST(ServeApi, RegistersByAddressAreReadAndWrittenAsKv31ctlNamesThem)
{
    SimHarness sim;
    Serve serve(sim.Link());
    const std::string output1 = "reg:" + std::to_string(kv31::kRegOutputValue);
    const Answer written = Send(serve.port, Post("/api/values", "{\"" + output1 + "\": \"0xFFFF\"}"));
    EXPECT_EQ(written.status, 400) << "above the output's range, the module refuses it: " << written.body;
    ASSERT_EQ(Send(serve.port, Post("/api/values", "{\"" + output1 + "\": 1234}")).status, 200);
    EXPECT_EQ(Send(serve.port, {.target = "/api/values?name=output1"}).json(), (Json{{"output1", 1234}}));
    // Answered under the name as kv31ctl writes it: reg:0x and four hex digits.
    const auto canonical = [](std::uint16_t reg) {
        char name[16];
        std::snprintf(name, sizeof name, "reg:0x%04X", reg);
        return std::string(name);
    };
    const Answer read = Send(serve.port, {.target = "/api/values?name=" + output1 + "&name=" + canonical(kv31::kRegId)});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()[canonical(kv31::kRegOutputValue)], 1234) << read.body;
    EXPECT_EQ(read.json().size(), 2U) << read.body;
    for (const auto& [ask, says] : std::vector<std::pair<Ask, std::string>>{
             {Post("/api/values", R"({"in:5": 1})"), "read only; nothing was sent"},
             {Post("/api/values", R"({"reg:70000": 1})"), "nothing was sent"},
             {Ask{.target = "/api/values?name=reg:zz"}, "nothing was sent"}}) {
        const Answer refused = Send(serve.port, ask);
        EXPECT_EQ(refused.status, 400) << ask.target << " " << ask.body;
        EXPECT_NE(refused.json().value("error", "").find(says), std::string::npos) << refused.body;
    }
}
