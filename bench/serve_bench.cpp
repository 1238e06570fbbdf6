// kv31ctl serve's speed, on the line-paced simulator at 115200 baud over pseudo-terminals:
//  - a read of the ID through GET /api/values (Bearer token, one keep-alive connection on
//    loopback) against the same read through kv31ctl's exchange engine in this process on a
//    second line of the same simulator, in blocks taken in turn; the HTTP round trip alone
//    (GET /api/state, which does not touch the line) is printed beside them;
//  - a trend of 4 values every 50 ms with an event-stream client reading its `reading` events:
//    the server's CPU share of one core (utime and stime of /proc/PID/stat over the run) and
//    its resident memory (VmRSS) at the start, the middle and the end; the run lasts
//    KV31_BENCH_TREND_SECONDS (600 by default);
//  - the page's live mode: the module view re-read every second as the page reads it, with
//    the server's CPU share (KV31_BENCH_LIVE_SECONDS, 60 by default);
//  - the page's first load as a browser makes it: the tokened address, its redirect, index.html
//    and every script, style sheet and image it names (and what the style sheets name), bytes
//    on the wire summed.
// The HTTP client is Boost.Beast's (header-only, as the server's).
#include "common.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr const char* kToken = "kv31-bench-token-0123456789abcdef";
constexpr int kRate = 115200;

struct Reply {
    int status = 0;
    std::string body;
    std::size_t wireBytes = 0; // status line, headers and body as they came
    std::string location, setCookie;
};

// One keep-alive connection to the server on loopback.
class Client {
public:
    explicit Client(int port)
        : m_socket(m_ioc)
        , m_host("127.0.0.1:" + std::to_string(port))
    {
        m_socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        m_socket.set_option(tcp::no_delay(true));
    }

    // `auth`: a whole header value for Authorization, or a cookie ("name=value") when it has
    // no space.
    Reply Send(http::verb verb, const std::string& target, const std::string& auth, const std::string& body = {})
    {
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, m_host);
        if (auth.find(' ') != std::string::npos)
            req.set(http::field::authorization, auth);
        else if (!auth.empty())
            req.set(http::field::cookie, auth);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.keep_alive(true);
        req.prepare_payload();
        http::write(m_socket, req);
        http::response<http::string_body> res;
        Reply r;
        r.wireBytes = http::read(m_socket, m_buffer, res);
        r.status = static_cast<int>(res.result_int());
        r.body = std::move(res.body());
        r.location = std::string(res[http::field::location]);
        r.setCookie = std::string(res[http::field::set_cookie]);
        return r;
    }

private:
    net::io_context m_ioc;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    std::string m_host;
};

const std::string kBearer = std::string("Bearer ") + kToken;

// ---- the server process -------------------------------------------------------------------

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string address; // the tokened address it printed
};

Server StartServer(const std::string& ctlPath, const std::string& device)
{
    Server s;
    s.pid = SpawnReadingLines({ctlPath, "--port", device, "--baud", std::to_string(kRate), "serve", "--listen", "127.0.0.1:0", "--token", kToken},
                              [&s](const std::string& line) {
                                  static const std::regex address(R"(^http://127\.0\.0\.1:(\d+)/)");
                                  std::smatch m;
                                  if (!std::regex_search(line, m, address))
                                      return false;
                                  s.port = std::stoi(m[1]);
                                  s.address = line;
                                  return true;
                              });
    return s;
}

void StopServer(const Server& s)
{
    if (s.pid <= 0)
        return;
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: kv31ctl serve did not end cleanly (%d)\n", status);
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stod(f);
        else if (i == 15)
            stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long kib = 0;
    for (std::string field; status >> field;)
        if (field == "VmRSS:" && status >> kib)
            break;
    return kib;
}

// ---- 1: a read through the API against the engine ------------------------------------------

void ReadBench(int port, const std::string& directDevice)
{
    constexpr int kBlocks = 20, kBlock = 50, kWarmUp = 20;
    Client client(port);
    EngineReader engine(directDevice, kRate);
    std::vector<double> api, direct, state;
    int failed = 0;
    const auto apiRead = [&] {
        const auto t0 = Clock::now();
        const Reply r = client.Send(http::verb::get, "/api/values?name=id", kBearer);
        const double ms = Ms(Clock::now() - t0);
        if (r.status == 200 && r.body.find("\"id\"") != std::string::npos)
            return std::optional<double>(ms);
        if (failed++ == 0)
            std::fprintf(stderr, "warning: GET /api/values answered %d %s\n", r.status, r.body.c_str());
        return std::optional<double>();
    };
    for (int i = 0; i < kWarmUp; ++i) {
        apiRead();
        engine.ReadMs();
    }
    failed = 0;
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < kBlock; ++i)
            if (const auto ms = apiRead())
                api.push_back(*ms);
        for (int i = 0; i < kBlock; ++i) {
            if (const auto ms = engine.ReadMs())
                direct.push_back(*ms);
            else
                ++failed;
        }
    }
    for (int i = 0; i < kBlock * 4; ++i) {
        const auto t0 = Clock::now();
        if (client.Send(http::verb::get, "/api/state", kBearer).status == 200)
            state.push_back(Ms(Clock::now() - t0));
    }
    const int n = kBlocks * kBlock;
    std::printf("  a read of the ID, %d through each in %d blocks of %d taken in turn (each line of the same simulator):\n", n, kBlocks, kBlock);
    std::printf("    GET /api/values?name=id, keep-alive   median %.3f ms   mean %.3f ms\n", Median(api), Mean(api));
    std::printf("    kv31ctl engine in this process        median %.3f ms   mean %.3f ms\n", Median(direct), Mean(direct));
    std::printf("    ratio API / engine: median %.2f, mean %.2f  (target: at most 1.05)\n", Median(api) / Median(direct), Mean(api) / Mean(direct));
    std::printf("    the HTTP round trip alone (GET /api/state, off the line): median %.3f ms\n", Median(state));
    if (failed > 0 || api.size() != static_cast<std::size_t>(n))
        std::printf("    (WARNING: %zu API reads and %zu engine reads of %d succeeded)\n", api.size(), direct.size(), n);
}

// ---- 2: the server while a trend runs -----------------------------------------------------

// An event-stream client: counts the `reading` events and those that tell a gap.
class EventReader {
public:
    explicit EventReader(int port)
        : m_socket(m_ioc)
    {
        m_socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        http::request<http::empty_body> req(http::verb::get, "/api/events", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::authorization, kBearer);
        req.set(http::field::accept, "text/event-stream");
        http::write(m_socket, req);
        http::response_parser<http::empty_body> parser;
        http::read_header(m_socket, m_buffer, parser);
        m_ok = parser.get().result_int() == 200;
        const auto data = m_buffer.data();
        Take(std::string(static_cast<const char*>(data.data()), data.size()));
        m_buffer.consume(m_buffer.size());
    }

    bool ok() const { return m_ok; }

    // Reads what comes for at most `ms`; false once the stream has ended.
    bool Pump(int ms)
    {
        pollfd p{m_socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buf[16384];
        beast::error_code ec;
        const std::size_t n = m_socket.read_some(net::buffer(buf), ec);
        if (ec)
            return false;
        Take(std::string(buf, n));
        return true;
    }

    long readings = 0, gaps = 0, frames = 0;

private:
    void Take(const std::string& text)
    {
        m_text += text;
        for (std::size_t end; (end = m_text.find("\n\n")) != std::string::npos; m_text.erase(0, end + 2)) {
            const std::string event = m_text.substr(0, end);
            if (event.rfind("event: reading\n", 0) == 0) {
                ++readings;
                if (event.find("\"error\"") != std::string::npos)
                    ++gaps;
            } else if (event.rfind("event: frame\n", 0) == 0) {
                ++frames;
            }
        }
    }

    net::io_context m_ioc;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    std::string m_text;
    bool m_ok = false;
};

int TrendSeconds()
{
    const char* text = std::getenv("KV31_BENCH_TREND_SECONDS");
    const int s = text ? std::atoi(text) : 600;
    return s > 0 ? s : 600;
}

void TrendBench(const Server& server)
{
    const int seconds = TrendSeconds();
    constexpr int kIdleSeconds = 5;
    constexpr const char* kNames = R"(["output1", "output2", "power-on1", "temperature"])";
    EventReader events(server.port);
    if (!events.ok()) {
        std::printf("  trend: GET /api/events was refused\n");
        return;
    }
    // The server with a listener and nothing to do, as a baseline.
    const auto idle0 = Clock::now();
    const double idleCpu0 = CpuSeconds(server.pid);
    while (Clock::now() - idle0 < std::chrono::seconds(kIdleSeconds))
        events.Pump(100);
    const double idleShare = (CpuSeconds(server.pid) - idleCpu0) / std::chrono::duration<double>(Clock::now() - idle0).count() * 100;

    // A connection for each request: the server drops a keep-alive connection left idle.
    const Reply started = Client(server.port).Send(http::verb::post, "/api/trend", kBearer, std::string(R"({"names": )") + kNames + R"(, "interval_ms": 50})");
    if (started.status != 200) {
        std::printf("  trend: POST /api/trend answered %d %s\n", started.status, started.body.c_str());
        return;
    }
    // The first second settles (allocations of the first readings) before the count starts.
    const auto settle = Clock::now();
    while (Clock::now() - settle < std::chrono::seconds(1))
        events.Pump(100);
    const long readings0 = events.readings, gaps0 = events.gaps, frames0 = events.frames;
    const long rssStart = RssKiB(server.pid);
    long rssMiddle = 0, rssMax = rssStart;
    std::vector<long> tenths; // at the end of each tenth of the run
    const double cpu0 = CpuSeconds(server.pid);
    const auto t0 = Clock::now();
    auto nextSample = t0 + std::chrono::seconds(1);
    bool open = true;
    while (open && Clock::now() - t0 < std::chrono::seconds(seconds)) {
        open = events.Pump(100);
        if (Clock::now() >= nextSample) {
            nextSample += std::chrono::seconds(1);
            rssMax = std::max(rssMax, RssKiB(server.pid));
            if (rssMiddle == 0 && Clock::now() - t0 >= std::chrono::seconds(seconds) / 2)
                rssMiddle = RssKiB(server.pid);
            if (Clock::now() - t0 >= std::chrono::duration<double>(seconds) * static_cast<double>(tenths.size() + 1) / 10)
                tenths.push_back(RssKiB(server.pid));
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds(server.pid) - cpu0;
    const long rssEnd = RssKiB(server.pid);
    const long readings = events.readings - readings0, gaps = events.gaps - gaps0, frames = events.frames - frames0;
    Client(server.port).Send(http::verb::delete_, "/api/trend", kBearer);

    std::printf("  a trend of 4 values (%s) every 50 ms for %.0f s, an event-stream client reading it:\n", kNames, wall);
    std::printf("    readings received %.2f a second (target 20), %ld of them gaps; %.1f frame events a second%s\n", static_cast<double>(readings) / wall,
                gaps, static_cast<double>(frames) / wall, open ? "" : "  (WARNING: the stream ended early)");
    std::printf("    server CPU %.2f s = %.2f %% of one core  (target: at most 1.5 %%); idle with a listener beforehand: %.2f %%\n", cpu, cpu / wall * 100,
                idleShare);
    std::printf("    (the server's trend history at its bound of 86400 readings from the start)\n");
    std::printf("    server resident memory: start %ld KiB, middle %ld KiB, end %ld KiB, largest seen %ld KiB  (target: flat)\n", rssStart, rssMiddle,
                rssEnd, rssMax);
    std::string series;
    for (const long kib : tenths)
        series += " " + std::to_string(kib);
    std::printf("    resident memory at each tenth of the run, KiB:%s\n", series.c_str());
}

// ---- 2b: the page's live mode --------------------------------------------------------------

int LiveSeconds()
{
    const char* text = std::getenv("KV31_BENCH_LIVE_SECONDS");
    const int s = text ? std::atoi(text) : 60;
    return s > 0 ? s : 60;
}

// A client as the page in live mode: an event stream open, and every second the module view
// read as the page reads it (one GET /api/values a group: communication, each output channel
// in its unit) and GET /api/state for the counters. The server's CPU share of one core over the
// run, against its goal of at most 1 %.
void LiveBench(const Server& server)
{
    const int seconds = LiveSeconds();
    // The groups the Module tab shows unfolded (GET /api/names' groups), as the page asks them.
    const char* kView[] = {
        "/api/values?name=station&name=baud&name=parity&name=stop&name=id&name=temperature&unit=V",
        "/api/values?name=output1&name=power-on1&name=calibration1&name=source1&name=out-upper1&name=out-lower1&unit=V",
        "/api/values?name=output2&name=power-on2&name=calibration2&name=source2&name=out-upper2&name=out-lower2&unit=mA",
        "/api/state",
    };
    EventReader events(server.port);
    if (!events.ok()) {
        std::printf("  live mode: GET /api/events was refused\n");
        return;
    }
    long rounds = 0, failed = 0;
    double readMs = 0;
    const double cpu0 = CpuSeconds(server.pid);
    const auto t0 = Clock::now();
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        const auto r0 = Clock::now();
        // A connection for each round: the server drops a keep-alive connection left idle.
        Client client(server.port);
        for (const char* target : kView)
            failed += client.Send(http::verb::get, target, kBearer).status != 200;
        readMs += Ms(Clock::now() - r0);
        ++rounds;
        next += std::chrono::seconds(1);
        while (Clock::now() < next)
            events.Pump(static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count())));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds(server.pid) - cpu0;
    std::printf("  the page's live mode: the module view (18 values in 3 requests, and the state) re-read every second for %.0f s:\n", wall);
    std::printf("    %ld rounds, %ld requests refused, a round took %.1f ms on the line on average\n", rounds, failed,
                rounds ? readMs / static_cast<double>(rounds) : 0.0);
    std::printf("    server CPU %.3f s = %.2f %% of one core  (target: at most 1 %%)\n", cpu, cpu / wall * 100);
}

// ---- 3: the page's first load -------------------------------------------------------------

// The same-site addresses a document names: scripts, style sheets, icons and images in HTML,
// url(...) in CSS.
std::vector<std::string> References(const std::string& text, bool css)
{
    static const std::regex html(R"(<(?:script|img|link)\b[^>]*?\b(?:src|href)\s*=\s*["']([^"']+)["'])", std::regex::icase);
    static const std::regex style(R"(url\(\s*["']?([^"')]+)["']?\s*\))", std::regex::icase);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), css ? style : html); it != std::sregex_iterator(); ++it) {
        const std::string ref = (*it)[1];
        if (ref.rfind("data:", 0) != 0)
            found.push_back(ref);
    }
    return found;
}

std::string Resolve(const std::string& ref, const std::string& base)
{
    if (!ref.empty() && ref.front() == '/')
        return ref;
    return base.substr(0, base.rfind('/') + 1) + ref;
}

void PageBench(const Server& server)
{
    Client client(server.port);
    // The tokened address: a redirect to / that sets the cookie the rest is fetched with.
    const std::string tokened = server.address.substr(server.address.find('/', 7));
    const Reply entry = client.Send(http::verb::get, tokened, "");
    std::size_t wire = entry.wireBytes, body = entry.body.size();
    const std::string cookie = entry.setCookie.substr(0, entry.setCookie.find(';'));
    std::vector<std::pair<std::string, bool>> queue = {{entry.status / 100 == 3 ? entry.location : tokened, false}};
    std::set<std::string> seen;
    std::printf("  the page's first load (%s, then what it names):\n", tokened.c_str());
    std::printf("    %-28s %3d %8zu bytes\n", tokened.c_str(), entry.status, entry.wireBytes);
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const auto [path, css] = queue[i];
        if (!seen.insert(path).second)
            continue;
        if (path.rfind("http", 0) == 0) {
            std::printf("    %-28s (another site: not fetched; the page should name none)\n", path.c_str());
            continue;
        }
        const Reply r = client.Send(http::verb::get, path, cookie);
        wire += r.wireBytes;
        body += r.body.size();
        std::printf("    %-28s %3d %8zu bytes\n", path.c_str(), r.status, r.wireBytes);
        if (r.status != 200)
            continue;
        const bool isHtml = i == 0;
        if (isHtml || css)
            for (const std::string& ref : References(r.body, css)) {
                const std::string target = Resolve(ref, path);
                const bool sheet = target.size() > 4 && target.compare(target.size() - 4, 4, ".css") == 0;
                queue.emplace_back(target, sheet);
            }
    }
    std::printf("    total %zu bytes on the wire (%.1f KiB; bodies %zu bytes), no compression  (target: at most 400 KB)\n", wire,
                static_cast<double>(wire) / 1024, body);
}

// The memory an hour of trend history at 20 readings a second holds: a server started with its
// history filled (72000 readings of the trend's four values, through the history's own calls)
// against one without, both without a port, each measured once started and after a client took
// the whole history (GET /api/trend) as a reloaded page does.
void HistoryBench(const std::string& ctlPath)
{
    constexpr long kHour = 3600L * 20;
    const auto measure = [&](long fill, long& started, long& afterGet, std::size_t& bytes) {
        if (fill > 0)
            ::setenv("KV31_BENCH_TREND_FILL", std::to_string(fill).c_str(), 1);
        Server s;
        s.pid = SpawnReadingLines({ctlPath, "serve", "--listen", "127.0.0.1:0", "--token", kToken}, [&s](const std::string& line) {
            static const std::regex address(R"(^http://127\.0\.0\.1:(\d+)/)");
            std::smatch m;
            if (!std::regex_search(line, m, address))
                return false;
            s.port = std::stoi(m[1]);
            return true;
        });
        ::unsetenv("KV31_BENCH_TREND_FILL");
        if (s.port == 0)
            throw std::runtime_error("kv31ctl serve did not print its address");
        started = RssKiB(s.pid);
        Client client(s.port);
        const Reply r = client.Send(http::verb::get, "/api/trend", kBearer);
        bytes = r.body.size();
        afterGet = RssKiB(s.pid);
        StopServer(s);
    };
    long emptyStart = 0, emptyGet = 0, fullStart = 0, fullGet = 0;
    std::size_t emptyBytes = 0, fullBytes = 0;
    measure(0, emptyStart, emptyGet, emptyBytes);
    measure(kHour, fullStart, fullGet, fullBytes);
    std::printf("  the trend's history, an hour at 20 readings a second (%ld readings of 4 values):\n", kHour);
    std::printf("    server resident memory with it %ld KiB (%.1f MB), without %ld KiB: it holds %ld KiB  (target: at most 16 MB)\n", fullStart,
                static_cast<double>(fullStart) / 1024.0, emptyStart, fullStart - emptyStart);
    std::printf("    after a page took it whole (GET /api/trend, %zu bytes): %ld KiB (%.1f MB)\n", fullBytes, fullGet, static_cast<double>(fullGet) / 1024.0);
}

} // namespace

void ServeBench(const std::string& sim, const std::string& ctlPath, const std::filesystem::path& dir)
{
    const std::string served = (dir / "SERVED").string(), direct = (dir / "DIRECT").string();
    // Two lines of one simulator at 115200 baud (code 11), paced as a module paces its replies.
    const pid_t simPid = Spawn({sim, "--quiet", "--pty", served + ",baud=11", "--pty", direct + ",baud=11"});
    WaitForPaths({served, direct});
    std::printf("\nkv31ctl serve on loopback, the simulator at %d baud over a pseudo-terminal:\n", kRate);
    // The served line's server starts with its trend history at its bound (86400 readings), so
    // that the trend's memory below shows the server beyond what the history may hold.
    ::setenv("KV31_BENCH_TREND_FILL", "86400", 1);
    const Server server = StartServer(ctlPath, std::filesystem::canonical(served).string());
    ::unsetenv("KV31_BENCH_TREND_FILL");
    if (server.port == 0) {
        std::printf("  kv31ctl serve did not print its address\n");
    } else {
        try {
            PageBench(server);
            ReadBench(server.port, std::filesystem::canonical(direct).string());
            LiveBench(server);
            HistoryBench(ctlPath);
            TrendBench(server);
        } catch (const std::exception& e) {
            std::printf("  failed: %s\n", e.what());
        }
    }
    StopServer(server);
    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
}

} // namespace bench
