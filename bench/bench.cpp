// Speed of kv31ctl against its bounds and named peers, on the line-paced module simulator:
//  - loop, at 9600 and 115200 baud: reads of the ID inside one process through kv31ctl's
//    exchange engine, against the wire-time bound (request and reply characters at 11 bits,
//    3.5 characters of silence, and the simulator's turnaround measured by bare exchanges with
//    no library), and against libmodbus;
//  - one-shot: a whole `kv31ctl get id` process against a whole `mbpoll`, and the start-up
//    cost of kv31ctl beside a C program that only starts;
//  - commission: 16 modules on 16 lines at 9600 baud given every output setting and a restart,
//    against the wire time of the busiest line, and modules per minute;
//  - gateways, over loopback: the engine's Modbus TCP loop against libmodbus's TCP client on
//    the simulator's --tcp listener, and scan --stations 1-247 through one gateway where only
//    station 5 answers, against 247 times the scan's timeout;
//  - monitor: the traffic decoder's speed in frames per second over a long recorded stream (the
//    module model's own replies) against the most frames a 115200 baud line can carry, and the
//    CPU share and resident memory of `kv31ctl monitor` on the simulator's tap of a 115200 baud
//    line kept busy by a master for 20 s.
// Prints medians and ratios. Usage: kv31bench KV31SIM KV31CTL [MBPOLL]
#include "common.h"
#include "engine.h"
#include "meaning.h"
#include "module.h"
#include "traffic.h"
#include "gateway.h"
#include "parameters.h"
#include "serial_transport.h"
#include "request.h"

#include <modbus.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::Spawn;

// What one process cost: wall time from start to end, CPU time (user and system) and its
// largest resident memory.
struct Cost {
    double wallMs = 0, cpuMs = 0, rssKiB = 0;
};

// The largest resident memory of the program a command runs, in KiB, by GNU time (the median
// of five runs); 0 without /usr/bin/time. A child of this process cannot be asked itself: it
// is started sharing this process's memory until its exec, and its peak counts that.
double PeakRssKiB(const std::vector<std::string>& command)
{
    if (::access("/usr/bin/time", X_OK) != 0)
        return 0;
    char path[] = "/tmp/kv31-bench-rss-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return 0;
    ::close(fd);
    std::vector<double> peaks;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", path};
        timed.insert(timed.end(), command.begin(), command.end());
        const pid_t pid = Spawn(timed);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(path);
        double kib = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && in >> kib)
            peaks.push_back(kib);
    }
    ::unlink(path);
    return Median(peaks);
}

std::optional<Cost> RunOnce(const std::vector<std::string>& command)
{
    const auto t0 = Clock::now();
    const pid_t pid = Spawn(command);
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return Cost{Ms(Clock::now() - t0), ms(usage.ru_utime) + ms(usage.ru_stime), 0};
}

// Two commands run in turn `pairs` times, so that both see the same machine; the median of each
// figure, per command.
std::pair<Cost, Cost> Pairs(const std::vector<std::string>& a, const std::vector<std::string>& b, int pairs)
{
    std::vector<double> wall[2], cpu[2];
    int failed = 0;
    for (int i = 0; i < pairs; ++i) {
        for (int k = 0; k < 2; ++k) {
            if (const std::optional<Cost> c = RunOnce(k == 0 ? a : b)) {
                wall[k].push_back(c->wallMs);
                cpu[k].push_back(c->cpuMs);
            } else {
                ++failed;
            }
        }
    }
    if (failed > 0)
        std::fprintf(stderr, "warning: %d runs of %s or %s failed\n", failed, a[0].c_str(), b[0].c_str());
    return {Cost{Median(wall[0]), Median(cpu[0]), PeakRssKiB(a)}, Cost{Median(wall[1]), Median(cpu[1]), PeakRssKiB(b)}};
}

void PrintPair(const char* what, const char* nameA, const Cost& a, const char* nameB, const Cost& b)
{
    std::printf("  %s\n", what);
    std::printf("    %-22s wall %7.3f ms   CPU %7.3f ms   resident %6.0f KiB\n", nameA, a.wallMs, a.cpuMs, a.rssKiB);
    std::printf("    %-22s wall %7.3f ms   CPU %7.3f ms   resident %6.0f KiB\n", nameB, b.wallMs, b.cpuMs, b.rssKiB);
}

double CtlLoop(const std::string& device, int rate, int n)
{
    bench::EngineReader reader(device, rate);
    std::vector<double> times;
    for (int i = 0; i < n; ++i)
        if (const std::optional<double> ms = reader.ReadMs())
            times.push_back(*ms);
    return Median(times);
}

// libmodbus reads the ID n times from station through ctx, then frees it; the median in ms.
double ModbusReads(modbus_t* ctx, int station, int n)
{
    modbus_set_slave(ctx, station);
    modbus_connect(ctx);
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        std::uint16_t v = 0;
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, kv31::kRegId, 1, &v) == 1)
            times.push_back(Ms(Clock::now() - t0));
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return Median(times);
}

double ModbusLoop(const std::string& device, int rate, int n)
{
    return ModbusReads(modbus_new_rtu(device.c_str(), rate, 'N', 8, 1), 1, n);
}

double BareLoop(const std::string& device, int rate, int n)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, rate == 115200 ? B115200 : B9600);
    ::tcsetattr(fd, TCSANOW, &tio);
    const Bytes request = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            break;
        std::size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        std::uint8_t buf[64];
        while (got < 7 && ::poll(&p, 1, 1000) > 0) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        if (got == 7)
            times.push_back(Ms(Clock::now() - t0));
    }
    ::close(fd);
    return Median(times);
}

// ---- commission: many modules on many lines -------------------------------------------------

// Every output setting, as the profile of the commissioning run.
const std::vector<std::pair<std::string, std::string>>& OutputProfile()
{
    static const std::vector<std::pair<std::string, std::string>> profile = {
        {"output1", "8000"},    {"output2", "4000"},     {"power-on1", "1000"},  {"power-on2", "2000"},
        {"calibration1", "3"},  {"calibration2", "-2"},  {"source1", "set"},     {"source2", "set"},
        {"out-upper1", "100"},  {"out-upper2", "90.5"},  {"out-lower1", "0"},    {"out-lower2", "1.5"}};
    return profile;
}

bool IsOutputValue(std::uint16_t reg)
{
    return reg >= kv31::kRegOutputValue && reg < kv31::kRegOutputValue + kv31::kOutputChannels;
}

// The requests commission sends to one module, in its order: the ID and every value before,
// the settings, the restart, the ID again, the outputs (a restart gives them their power-on
// values) and every value read back.
std::vector<kv31::Request> CommissionExchanges()
{
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
    for (const auto& [name, text] : OutputProfile()) {
        std::string error;
        const ctl::Parameter* p = ctl::FindParameter(name);
        writes.emplace_back(p->reg, *ctl::ParseValue(*p, text, error));
    }
    std::vector<kv31::Request> all{kv31::ReadHolding(kv31::kRegId)};
    for (const auto& w : writes)
        all.push_back(kv31::ReadHolding(w.first));
    for (const auto& w : writes)
        if (!IsOutputValue(w.first))
            all.push_back(kv31::WriteSingle(w.first, w.second));
    all.push_back(kv31::WriteSingle(kv31::kRegRestart, kv31::kRestartKey));
    all.push_back(kv31::ReadHolding(kv31::kRegId));
    for (const auto& w : writes)
        if (IsOutputValue(w.first))
            all.push_back(kv31::WriteSingle(w.first, w.second));
    for (const auto& w : writes)
        all.push_back(kv31::ReadHolding(w.first));
    return all;
}

// The same exchanges bare, back to back, on one line: what the simulator itself takes.
bool BareSequence(const std::string& device, const std::vector<kv31::Request>& exchanges)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(fd, TCSANOW, &tio);
    bool ok = true;
    for (const kv31::Request& r : exchanges) {
        const Bytes request = kv31::RequestFrame(1, r);
        const std::size_t want = r.function == kv31::fn::kWriteSingle ? 8 : 7;
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            ok = false;
        std::size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        std::uint8_t buf[64];
        while (ok && got < want && ::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ok = ok && got == want;
    }
    ::close(fd);
    return ok;
}

// 16 modules on 16 line-paced lines at 9600 baud, each given every output setting and
// restarted: kv31ctl commission against the wire time of the busiest line.
void CommissionBench(const std::string& sim, const std::string& ctlPath, const std::filesystem::path& dir)
{
    constexpr int kLines = 16, kRuns = 3, kRate = 9600;
    std::vector<std::string> simArgs = {sim, "--quiet"}, links;
    for (int i = 0; i < kLines; ++i) {
        links.push_back((dir / ("LINE" + std::to_string(i + 1))).string());
        simArgs.insert(simArgs.end(), {"--pty", links.back()});
    }
    const pid_t simPid = Spawn(simArgs);
    bench::WaitForPaths({links.back()});

    std::string plan = R"({"restart": true, "profile": {)";
    for (const auto& [name, value] : OutputProfile())
        plan += (plan.back() == '{' ? "\"" : ", \"") + name + "\": \"" + value + "\"";
    plan += "}, \"targets\": [";
    for (int i = 0; i < kLines; ++i)
        plan += std::string(i ? ", " : "") + "{\"port\": \"" + links[static_cast<std::size_t>(i)] + "\", \"station\": 1}";
    plan += "]}";
    const std::string planPath = (dir / "plan.json").string();
    std::ofstream(planPath) << plan;

    // The wire time of one line: each exchange's request and reply characters at 11 bits and
    // the 3.5 characters of silence that end the request; the simulator restarts at once.
    const std::vector<kv31::Request> exchanges = CommissionExchanges();
    double chars = 0;
    for (const kv31::Request& r : exchanges)
        chars += 8 + (r.function == kv31::fn::kWriteSingle ? 8 : 7) + 3.5;
    const double restartMs = 0;
    const double bound = chars * 11 * 1000.0 / kRate + restartMs;

    std::vector<double> bare, total;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (const std::string& link : links)
            threads.emplace_back([&, link] { BareSequence(std::filesystem::canonical(link).string(), exchanges); });
        for (std::thread& t : threads)
            t.join();
        bare.push_back(Ms(Clock::now() - t0));
        const auto t1 = Clock::now();
        const pid_t pid = Spawn({ctlPath, "commission", planPath});
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "warning: kv31ctl commission exited with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        total.push_back(Ms(Clock::now() - t1));
    }
    const double t = Median(total), floor = Median(bare);
    std::printf("\ncommission: %d modules on %d lines at %d baud, %zu output settings and a restart each (median of %d runs):\n", kLines,
                kLines, kRate, OutputProfile().size(), kRuns);
    std::printf("  busiest line: %zu exchanges, wire time %.1f ms + module restart %.0f ms (the simulator's is immediate) = bound %.1f ms\n",
                exchanges.size(), bound - restartMs, restartMs, bound);
    std::printf("  the same exchanges bare on all %d lines at once, no kv31ctl: %.1f ms (a pseudo-terminal carries the requests\n"
                "  at once, so the simulator answers sooner than a wire would)\n",
                kLines, floor);
    std::printf("  kv31ctl commission (a whole process): %.1f ms   ratio to the bound %.2f  (target: at most 1.20)   to the bare run %.2f\n", t,
                t / bound, t / floor);
    std::printf("  %.0f modules per minute\n", kLines * 60000.0 / t);
    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
}

// kv31sim with its gateway listeners; the addresses it announces on stdout ("tcp 127.0.0.1:P",
// "rtu-tcp 127.0.0.1:P") as tcp:// and rtu+tcp:// addresses.
pid_t SpawnGateway(const std::vector<std::string>& args, std::string& tcp, std::string& rtuTcp)
{
    return bench::SpawnReadingLines(args, [&](const std::string& line) {
        if (line.rfind("tcp ", 0) == 0)
            tcp = "tcp://" + line.substr(4);
        else if (line.rfind("rtu-tcp ", 0) == 0)
            rtuTcp = "rtu+tcp://" + line.substr(8);
        return !tcp.empty() && !rtuTcp.empty();
    });
}

// Reads of the ID of station 5 through the engine on a gateway; the median per exchange.
double GatewayLoop(const std::string& url, int n)
{
    std::string error;
    const auto address = ParseGatewayAddress(url, error);
    kv31::Link link = kv31::GatewayLink(*address, 3000);
    if (!link.transport->Open(error)) {
        std::fprintf(stderr, "warning: %s\n", error.c_str());
        return 0;
    }
    kv31::Engine engine(*link.transport, *link.framer);
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 1000;
    options.retries = 0;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (engine.Exchange(kv31::FrameOf(5, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options).ok())
            times.push_back(Ms(Clock::now() - t0));
    }
    if (times.size() != static_cast<std::size_t>(n))
        std::fprintf(stderr, "warning: %zu of %d exchanges on %s failed\n", static_cast<std::size_t>(n) - times.size(), n, url.c_str());
    return Median(times);
}

double ModbusTcpLoop(const std::string& url, int n)
{
    const auto colon = url.rfind(':');
    return ModbusReads(modbus_new_tcp("127.0.0.1", std::stoi(url.substr(colon + 1))), 5, n);
}

// A whole `kv31ctl scan --stations 1-247` process through one gateway; its wall time in ms
// and whether it found exactly station 5.
std::pair<double, bool> GatewayScan(const std::string& ctlPath, const std::string& url, const std::filesystem::path& dir)
{
    const std::string out = (dir / "scan.txt").string();
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto t0 = Clock::now();
    const pid_t pid = Spawn({ctlPath, "--port", url, "--stations", "1-247", "scan"}, outFd);
    ::close(outFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = Ms(Clock::now() - t0);
    std::ifstream in(out);
    std::string line, all;
    int lines = 0;
    while (std::getline(in, line)) {
        all += line;
        ++lines;
    }
    return {ms, WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines == 1 && all.find("station 5 ") != std::string::npos};
}

// Modules behind a gateway, over loopback: the Modbus TCP loop against libmodbus, and a scan
// of every station through one gateway where only station 5 answers.
void GatewayBench(const std::string& sim, const std::string& ctlPath, const std::filesystem::path& dir)
{
    constexpr int kLoops = 1000;
    // kv31ctl's scan timeout through a gateway (ports.cpp), a station.
    constexpr int kScanTimeoutMs = 200;
    std::string tcp, rtuTcp;
    const pid_t simPid = SpawnGateway({sim, "--quiet", "--tcp", "0", "--rtu-tcp", "0", "--module", "addr=5"}, tcp, rtuTcp);
    if (tcp.empty() || rtuTcp.empty()) {
        std::printf("\ngateways: the simulator announced no listeners\n");
        return;
    }
    std::printf("\ngateways over loopback (the simulator's --tcp and --rtu-tcp, one module at station 5):\n");
    std::printf("  loop of %d reads of the ID in one process, median per exchange:\n", kLoops);
    const double mb = ModbusTcpLoop(tcp, kLoops);
    const double ctlTcp = GatewayLoop(tcp, kLoops);
    const double ctlRtu = GatewayLoop(rtuTcp, kLoops);
    std::printf("    Modbus TCP:   kv31ctl engine %.3f ms   libmodbus %.3f ms   ratio kv31ctl / libmodbus %.2f  (target: at most 1.20)\n", ctlTcp, mb,
                ctlTcp / mb);
    std::printf("    RTU over TCP: kv31ctl engine %.3f ms   (libmodbus has no RTU over TCP client)\n", ctlRtu);

    const double budget = 247.0 * kScanTimeoutMs;
    std::printf("  scan --stations 1-247 through one gateway, only station 5 answers; budget 247 x %d ms = %.0f ms:\n", kScanTimeoutMs, budget);
    for (const std::string& url : {rtuTcp, tcp}) {
        const auto [ms, right] = GatewayScan(ctlPath, url, dir);
        std::printf("    %-8s %9.0f ms   ratio to the budget %.3f   %.1f ms a station%s\n", url.rfind("rtu", 0) == 0 ? "rtu+tcp" : "tcp", ms, ms / budget,
                    ms / 247, right ? "" : "   (WARNING: did not find exactly station 5)");
    }
    std::printf("    (RTU over TCP: the 246 silent stations each wait the timeout; Modbus TCP: the gateway\n"
                "     answers exception 11 for them at once)\n");
    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
}

// ---- monitor: decoding speed and the cost of listening ---------------------------------------

// A long stream as a tap records it: the module model's answers to reads of one to eight
// registers, writes and refused requests, and now and then a station that does not answer.
Bytes RecordedStream(std::size_t& frames)
{
    std::int64_t clock = 0;
    Module module(ModuleConfig{}, [&clock] { return clock; });
    Bytes stream;
    frames = 0;
    for (int i = 0; stream.size() < (8u << 20); ++i) {
        kv31::Request request;
        switch (i % 5) {
        case 0: request = {kv31::fn::kReadHolding, kv31::kRegOutputValue, 2, {}}; break;
        case 1: request = kv31::WriteSingle(kv31::kRegOutputValue, static_cast<std::uint16_t>(i % 16000)); break;
        case 2: request = {kv31::fn::kReadInput, 0, 8, {}}; break;
        case 3: request = {kv31::fn::kReadHolding, 0x0999, 1, {}}; break; // outside the map: exception 2
        default: request = kv31::ReadHolding(kv31::kRegId); break;
        }
        const std::uint8_t station = i % 17 == 0 ? 3 : 1; // station 3 never answers
        const Bytes frame = kv31::RequestFrame(station, request);
        stream.insert(stream.end(), frame.begin(), frame.end());
        ++frames;
        if (const std::optional<Bytes> reply = module.Handle(frame)) {
            stream.insert(stream.end(), reply->begin(), reply->end());
            ++frames;
        }
    }
    return stream;
}

void MonitorBench(const std::string& sim, const std::string& ctlPath, const std::filesystem::path& dir)
{
    std::size_t frames = 0;
    const Bytes stream = RecordedStream(frames);
    // The most frames a 115200 baud line carries: the shortest frame (4 characters) and the
    // 3.5 characters of silence after it, 11 bits each.
    const double lineMax = 115200.0 / ((4 + 3.5) * 11);
    std::vector<double> rates;
    std::size_t decoded = 0;
    for (int run = 0; run < 5; ++run) {
        monitor::TrafficDecoder decoder;
        const monitor::Describer describer({}, kv31::Unit::Volt);
        std::size_t pieces = 0, text = 0;
        decoder.onPiece = [&](const monitor::Piece&) { ++pieces; };
        decoder.onRecord = [&](const monitor::Record& r) { text += describer.RecordLine(r).size(); };
        const auto t0 = Clock::now();
        // In the pieces a USB adapter hands over (62 bytes), each with its time.
        for (std::size_t at = 0; at < stream.size(); at += 62)
            decoder.Feed(stream.data() + at, std::min<std::size_t>(62, stream.size() - at), static_cast<monitor::TimeUs>(at) * 95);
        decoder.Finish(static_cast<monitor::TimeUs>(stream.size()) * 95 + 1'000'000);
        rates.push_back(static_cast<double>(pieces) / std::chrono::duration<double>(Clock::now() - t0).count());
        decoded = pieces;
        if (text == 0)
            std::fprintf(stderr, "warning: the decoder told nothing\n");
    }
    const double rate = Median(rates);
    std::printf("\nmonitor:\n");
    std::printf("  decoding a recorded stream of %zu frames (%.1f MiB) in 62-byte pieces, lines told: %zu frames cut%s\n", frames,
                static_cast<double>(stream.size()) / (1 << 20), decoded, decoded == frames ? "" : " (NOT all)");
    std::printf("    %.0f frames/s; a 115200 baud line carries at most %.0f frames/s: ratio %.0f  (target: at least 100)\n", rate, lineMax,
                rate / lineMax);

    // kv31ctl monitor on the tap of a line a master keeps busy.
    const std::string line = (dir / "BUSY").string(), tap = (dir / "BUSY-TAP").string();
    const pid_t simPid = Spawn({sim, "--quiet", "--pty", line + ",baud=11", "--tap", tap});
    bench::WaitForPaths({line, tap});
    constexpr int kSeconds = 20;
    const int devNull = ::open("/dev/null", O_WRONLY);
    const pid_t monitorPid = Spawn({ctlPath, "--port", tap, "--baud", "115200", "--duration", std::to_string(kSeconds), "monitor"}, devNull);
    ::close(devNull);
    // The master: reads and writes back to back for the monitor's whole run.
    kv31::SerialTransport transport(std::filesystem::canonical(line).string(), kv31::PortLine{115200});
    kv31::RtuFramer framer;
    kv31::Engine engine(transport, framer);
    std::string error;
    transport.Open(error);
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 200;
    options.retries = 0;
    long exchanges = 0;
    double wireMs = 0;
    long peakKiB = 0;
    const auto t0 = Clock::now();
    for (long i = 0; Clock::now() - t0 < std::chrono::seconds(kSeconds); ++i) {
        // The monitor's own peak, read while it runs (after its exec the kernel counts it apart).
        if (peakKiB == 0 && Clock::now() - t0 > std::chrono::seconds(kSeconds - 1)) {
            std::ifstream status("/proc/" + std::to_string(monitorPid) + "/status");
            for (std::string field; status >> field;)
                if (field == "VmHWM:" && status >> peakKiB)
                    break;
        }
        const kv31::Request request = i % 2 ? kv31::Request{kv31::fn::kReadHolding, kv31::kRegOutputValue, 2, {}}
                                            : kv31::WriteSingle(kv31::kRegOutputValue, static_cast<std::uint16_t>(i % 16000));
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, request), kv31::JudgeReply, options);
        if (r.ok()) {
            ++exchanges;
            wireMs += static_cast<double>(r.request.size() + r.received.size() + 7) * 11 * 1000.0 / 115200; // two 3.5-character gaps
        }
    }
    transport.Close();
    int status = 0;
    rusage usage{};
    ::wait4(monitorPid, &status, 0, &usage);
    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    const double cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    std::printf("  kv31ctl monitor on the tap of a 115200 baud line for %d s: the master made %ld exchanges (the line busy %.0f %% of the time)\n",
                kSeconds, exchanges, wireMs / (kSeconds * 10.0));
    std::printf("    CPU %.0f ms = %.2f %% of one core  (target: at most 2 %%), resident at most %ld KiB%s\n", cpuMs, cpuMs / (kSeconds * 10.0), peakKiB,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (the monitor did not end cleanly)");
}

} // namespace

int main(int argc, char** argv)
{
    const bool serveOnly = argc > 1 && std::string(argv[1]) == "--serve-only";
    if (serveOnly) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: kv31bench [--serve-only] KV31SIM KV31CTL [MBPOLL]\n");
        return 1;
    }
    const std::string sim = argv[1], ctlPath = argv[2], mbpoll = argc > 3 ? argv[3] : "";
    const auto dir = std::filesystem::temp_directory_path() / ("kv31-bench-" + std::to_string(::getpid()));
    if (serveOnly) {
        std::filesystem::create_directories(dir);
        bench::ServeBench(sim, ctlPath, dir);
        std::filesystem::remove_all(dir);
        return 0;
    }
    const std::string slow = (dir / "COM1").string(), fast = (dir / "COM2").string();
    // The simulator paces its replies at the line's character time, as a module does.
    const pid_t simPid = Spawn({sim, "--quiet", "--pty", slow, "--pty", fast + ",baud=11"});
    bench::WaitForPaths({slow, fast});
    const int pairs = 30, loops = 300;

    std::printf("KV31-P simulator, line-paced; reading the ID register 0x0021 of station 1\n\n");
    std::printf("loop of %d reads in one process, median per exchange:\n", loops);
    for (const auto& [rate, link] : {std::pair<int, std::string>{9600, slow}, {115200, fast}}) {
        const std::string device = std::filesystem::canonical(link).string();
        // Wire time: 8 request and 7 reply characters of 11 bits, and 3.5 characters of
        // silence that end the request before the module answers.
        const double wire = (8 + 7 + 3.5) * 11 * 1000.0 / rate;
        const double bare = BareLoop(device, rate, loops);
        // A pseudo-terminal carries the request at once, so only the reply is paced: the bare
        // exchange (the simulator's turnaround and its paced reply, no library) is the bound
        // that holds here; the full wire time is printed beside it.
        const double bound = bare;
        const double ctlLoop = CtlLoop(device, rate, loops);
        const double mbLoop = ModbusLoop(device, rate, loops);
        std::printf("  %6d baud: wire time %.3f ms; bare exchange, no library (the bound here) %.3f ms\n", rate, wire, bound);
        std::printf("               kv31ctl engine %.3f ms   ratio to the bound %.2f  (target: at most 1.10), to the wire time %.2f\n", ctlLoop,
                    ctlLoop / bound, ctlLoop / wire);
        std::printf("               libmodbus      %.3f ms   ratio kv31ctl / libmodbus %.2f\n", mbLoop, ctlLoop / mbLoop);
    }

    const std::string device = std::filesystem::canonical(slow).string();
    std::printf("\none-shot processes at 9600 baud, medians of %d pairs run in turn:\n", pairs);
    if (!mbpoll.empty()) {
        const auto [ctl, mb] = Pairs({ctlPath, "--port", device, "get", "id"},
                                     {mbpoll, "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-r", "33", "-c", "1", "-1", "-q", device}, pairs);
        PrintPair("reading the ID once:", "kv31ctl get id", ctl, "mbpoll", mb);
        std::printf("    kv31ctl / mbpoll: CPU %.2f (target: at most 2.00), wall %.2f (target: at most 1.00), resident %.2f\n", ctl.cpuMs / mb.cpuMs,
                    ctl.wallMs / mb.wallMs, ctl.rssKiB / mb.rssKiB);
    } else {
        std::printf("  (mbpoll not found: no one-shot ratio)\n");
    }
    const auto [help, start] = Pairs({ctlPath, "--help"}, {"/bin/true"}, pairs);
    PrintPair("starting and printing its help, beside a C program that only starts:", "kv31ctl --help", help, "/bin/true", start);
    std::printf("    kv31ctl / true: CPU %.2f, wall %.2f\n", help.cpuMs / std::max(start.cpuMs, 0.001), help.wallMs / start.wallMs);

    MonitorBench(sim, ctlPath, dir);
    CommissionBench(sim, ctlPath, dir);
    GatewayBench(sim, ctlPath, dir);
    bench::ServeBench(sim, ctlPath, dir);

    ::kill(simPid, SIGTERM);
    ::waitpid(simPid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
