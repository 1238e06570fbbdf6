// kv31sim: a KV31-P module simulator on virtual or real serial ports, and behind a simulated
// Ethernet gateway (Modbus TCP, RTU over TCP).
#ifdef _WIN32
#include "tcp_gateway.h"

#include <windows.h>
#include <timeapi.h>
#else
#include "server.h"
#endif

#include "kv31_protocol.h"
#include "text.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <sstream>

namespace {

// Raised by the signal handlers and read by AddPorts between ports and by the run loops, which
// return once it is set; being atomic, a store made inside a handler reaches the main thread
// without a lock.
std::atomic<bool> g_stop{false};

// Only raises the flag: the run loop notices it and returns, so the symlinks are removed on main's
// normal path after Run rather than inside the handler.
void OnSignal(int)
{
    g_stop.store(true);
}

#ifndef _WIN32
// SIGUSR1: the modules on the serial lines are switched off and on.
std::atomic<bool> g_powerCycle{false};

// Like OnSignal, only raises a flag; main hands its address to the server's Run, which does the
// switching off and on.
void OnPowerCycle(int)
{
    g_powerCycle.store(true);
}
#endif

// Windows has no pseudo-terminals: there the simulator serves its gateway alone, and its help
// leaves out the serial ports.
const char* const kUsage =
#ifdef _WIN32
    R"(Usage: kv31sim [options] (--tcp [ADDR:]PORT | --rtu-tcp [ADDR:]PORT)...

Serves KV31-P modules (Modbus RTU slaves) behind a simulated Ethernet gateway, for kv31ctl
--port tcp://127.0.0.1:PORT or rtu+tcp://127.0.0.1:PORT. (Windows has no pseudo-terminals:
the serial ports of the Linux simulator, --pty, --tap and --device, are not served here.)

)"
#else
    R"(Usage: kv31sim [options] (--pty LINK | --device PATH | --tcp [ADDR:]PORT | --rtu-tcp [ADDR:]PORT)...

Serves KV31-P modules (Modbus RTU slaves) on serial lines and behind a simulated gateway.

Ports (several allowed):
  --pty LINK[,settings]     create a pseudo-terminal reachable at the symlink LINK
  --device PATH[,settings]  serve an existing serial device (a real adapter)
  --tap LINK                a tap on the line of the --pty before it: a pseudo-terminal at
                            LINK where every byte of that line appears, requests and replies
                            in wire order at the line's pace, as on a third adapter clipped
                            onto the pair (--chunk and --chunk-gap cut what it hands over, as
                            a USB adapter's latency timer does). What is written to it never
                            reaches the line: for kv31ctl monitor beside another master
  --force                   let --pty and --tap replace whatever is at LINK (otherwise only a
                            link to a pseudo-terminal, as a simulator leaves behind, is replaced)

)"
#endif
    R"(Gateway (modules on one RS-485 line behind an Ethernet gateway; several clients at once):
  --tcp [ADDR:]PORT       Modbus TCP (MBAP header; the unit id names the station)
  --rtu-tcp [ADDR:]PORT   RTU over TCP (RTU frames unchanged, CRC included)
  --module settings       a module on the gateway's line (repeatable, each with its own
                          addr=; settings as for a port, without silent); none given: one
                          module at station 1
  --max-clients N         clients served at once per listener; more are closed at once [32]
  --idle-timeout S        close a client that has sent nothing for S seconds, as gateways
                          do, so a silent client does not hold its place for ever (0: never) [60]
  ADDR is an IPv4 address or [IPv6] (numbers only), 127.0.0.1 when left out; PORT 0 picks a
  free port. Each listener prints "tcp ADDR:PORT" or "rtu-tcp ADDR:PORT" on stdout once it
  listens. Modbus TCP: a unit id with no module answers exception 0x0B (the target did not
  respond), as a gateway does; unit 0 reaches every module. RTU over TCP: a request ends at
  the length its function implies; an unknown function or a bad CRC drops what is buffered,
  and a station with no module gives no answer. An MBAP header of another protocol or a
  length over 254 closes that connection.

Port settings, comma-separated key=value, numbers in decimal (defaults in brackets):
  addr=N                  station address [1]
  baud=CODE               baud code [5 = 9600]
  parity=CODE             0 none, 1 odd, 2 even [0]
  stop=CODE               0 one, 1 one and a half, 2 two [0]
  id=N                    module ID [14972]
  power1=N, power2=N      power-on values [0]
  cal1=N, cal2=N          full-scale calibration, -128..127 [0]
)"
#ifndef _WIN32
    R"(  silent                  no module on this port: nothing ever answers
)"
#endif
    R"(  Baud codes: 2=1200 3=2400 4=4800 5=9600 6=19200 7=38400 8=43000 9=56000 10=57600 11=115200.
  Written line settings and station address take effect at the next restart (register
  0x0025).)"
#ifndef _WIN32
    R"( On a pseudo-terminal the module hears only requests sent at its own rate and stop
  bits; a pseudo-terminal carries no parity, so parity is not compared there.)"
#endif
    R"(

Line timing:
)"
#ifndef _WIN32
    R"(On a pseudo-terminal a request ends after 3.5 characters of silence and reply bytes
leave one character time (11 bits at the port's rate) apart, as on a real line. On a device
the adapter paces the bytes and a request ends after at least 10 ms of silence.
  --instant               write replies at once and end requests after 10 ms of silence
                          (or 3.5 characters, when longer)
)"
#endif
    R"(  --chunk N               hand every reply over in pieces of N bytes (0: whole) ...
  --chunk-gap MS          ... MS milliseconds apart, as a USB adapter's latency timer does;
                          a piece never comes before its bytes could have crossed the line.
)"
#ifndef _WIN32
    R"(                          On a tap: a piece of N bytes as soon as they have crossed, fewer
                          once the oldest has waited MS milliseconds, cut anywhere
)"
#endif
    R"(
Knobs for testing:
  --reply-delay MS        answer MS milliseconds late
  --split-at N            send replies in two bursts, the first of N bytes ...
  --split-gap MS          ... MS milliseconds apart (a pause on the line)
  --drop-every N          drop every Nth reply (1: all)
  --corrupt-every N       corrupt the CRC of every Nth reply (on --tcp, which has no CRC:
                          its transaction id)
  The knobs apply to the gateway's replies too; --chunk pieces are separate sends there.
  --reset-window MS       how long after a start the reset key is accepted [2000]
)"
#ifndef _WIN32
    R"(  SIGUSR1 switches the modules on the serial lines off and on (as a power cycle: stored
  settings in force, outputs at their power-on values, the reset window open)
)"
#endif
    R"(  --error-channel N       channel N (1-8) reads -2048 (repeatable)
  --temp-error            the temperature reads -2048
  --zoltex-fault N=open|over  raw ZOLTEX reading of channel N reads 0x7FF0 or 0x7FFF

Logging:
  --log FILE              log requests and replies to FILE instead of stderr
  --quiet                 log nothing

Other options:
  -h, --help              this text
  --version               the version

)"
#ifdef _WIN32
    R"(It ends on Ctrl-C.
)";
#else
    R"(It ends on SIGINT or SIGTERM and removes its symlinks.
)";
#endif

#ifndef _WIN32
// One --pty or --device after parsing: pty tells the two apart, path is the text before the first
// comma, and module stays empty when the settings say "silent".
struct PortArg {
    bool pty;
    std::string path;
    std::optional<ModuleConfig> module;
};
#endif

// Numbers are decimal only: "010" is ten, not eight.
bool ParseInt(const std::string& text, long min, long max, long& out)
{
    // ParseWhole keeps the range, so out is written only on success and a caller's earlier value
    // survives a failed parse.
    const std::optional<long long> v = ParseWhole(text, min, max);
    if (v)
        out = static_cast<long>(*v);
    return v.has_value();
}

// Comma-separated settings of one module; `allowSilent` takes "silent" (no module).
bool ParseSettings(std::stringstream& items, bool allowSilent, int resetWindowMs, std::optional<ModuleConfig>& out,
                   std::string& error)
{
    std::string item;
    ModuleConfig config;
    // The reset window comes from the command line, not from the settings, so every module of one
    // run shares it.
    config.resetWindowMs = resetWindowMs;
    bool silent = false;
    // Items are taken left to right and a repeated key overwrites the earlier one: "addr=2,addr=3"
    // gives station 3.
    while (std::getline(items, item, ',')) {
        // Where silent is not allowed, "silent" falls through to the key lookup, matches no key
        // and is reported as an unknown setting.
        if (item == "silent" && allowSilent) {
            silent = true;
            continue;
        }
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        long v = 0;
        // On a missing '=' or an out-of-range value this sets error and yields false, so the
        // else-if chain goes on to later keys; the error.empty() test on the last branch keeps
        // "bad setting" from being replaced by "unknown setting". For "addr=0": the addr key
        // matches, need fails, no other key matches, and the bad setting message stands.
        auto need = [&](long min, long max) {
            if (eq == std::string::npos || !ParseInt(item.substr(eq + 1), min, max, v)) {
                error = "bad setting \"" + item + "\"";
                return false;
            }
            return true;
        };
        // Station 0 is not accepted as a module's own address.
        if (key == "addr" && need(1, 254))
            config.address = static_cast<std::uint8_t>(v);
        else if (key == "baud" && need(2, 11))
            config.baudCode = static_cast<std::uint16_t>(v);
        else if (key == "parity" && need(0, 2))
            config.parityCode = static_cast<std::uint16_t>(v);
        else if (key == "stop" && need(0, 2))
            config.stopCode = static_cast<std::uint16_t>(v);
        else if (key == "id" && need(0, 65535))
            config.id = static_cast<std::uint16_t>(v);
        else if ((key == "power1" || key == "power2") && need(0, 16000))
            config.powerOn[key == "power2"] = static_cast<std::uint16_t>(v);
        else if ((key == "cal1" || key == "cal2") && need(-128, 127))
            config.calibration[key == "cal2"] = static_cast<std::int16_t>(v);
        else if (error.empty())
            error = "unknown setting \"" + item + "\"";
        // The first bad item ends the parse, so items after it are never read or checked.
        if (!error.empty())
            return false;
    }
    // Reset first so a silent port yields no module whatever out held; items after "silent" are
    // still checked and then discarded.
    out.reset();
    if (!silent)
        out = config;
    return true;
}

#ifndef _WIN32
// "--pty /tmp/a,addr=3" gives path /tmp/a and a module at station 3; the stream is left just past
// the first comma for ParseSettings.
bool ParsePort(const std::string& spec, bool pty, int resetWindowMs, PortArg& out, std::string& error)
{
    std::stringstream ss(spec);
    std::getline(ss, out.path, ',');
    out.pty = pty;
    if (!ParseSettings(ss, true, resetWindowMs, out.module, error))
        return false;
    // Checked after the settings, so a bad setting is reported before an empty path.
    if (out.path.empty()) {
        error = "a port needs a path";
        return false;
    }
    return true;
}
#endif

// Applies the forced faults of the command line to a module.
struct Faults {
    // Zero-based channel numbers: the option handler subtracts one from the 1..8 the user gives.
    std::vector<int> errorChannels;
    std::vector<std::pair<int, std::uint16_t>> zoltex;
    bool temperature = false;

    // Channel errors and ZOLTEX values are only ever switched on here, while the temperature error
    // is always written, false when --temp-error was not given.
    void ApplyTo(Module& m) const
    {
        for (int ch : errorChannels)
            m.ForceChannelError(ch, true);
        m.ForceTemperatureError(temperature);
        for (const auto& [ch, v] : zoltex)
            m.ForceZoltex(ch, v);
    }
};

// Everything the command line asks for.
struct Arguments {
    Knobs knobs;
    // Kept in command-line order: a tap names its port by index here, and AddPorts relies on
    // ModuleAt(i) following the same order.
    std::vector<std::pair<bool, std::string>> ports; // (pty, spec)
    // The index into ports of the --pty given just before the --tap.
    std::vector<std::pair<std::size_t, std::string>> taps; // (port, link)
    std::vector<std::pair<tcpgw::Mode, std::string>> listeners;
    std::vector<std::string> modules;
    Faults faults;
    bool quiet = false;
    std::string logFile;
    // Held as a long to match the number option table; narrowed to int where a ModuleConfig is
    // filled in.
    long resetWindow = kv31::kResetWindowMs;
    bool force = false;
};

// Exit status 2 for command-line errors, the same status as an unknown option or a missing port.
[[noreturn]] void Refuse(const std::string& message)
{
    std::cerr << "kv31sim: " << message << '\n';
    std::exit(2);
}

// The options, one table a kind as kv31ctl's: those that stand alone, those that take a whole
// number from min to max, those that take a text.
struct FlagOption {
    const char* name;
    void (*take)(Arguments& args);
};
struct NumberOption {
    const char* name;
    long min, max;
    void (*take)(Arguments& args, long value);
};
struct ValueOption {
    const char* name;
    void (*take)(Arguments& args, const std::string& option, const std::string& value);
};

// The help and version handlers exit from inside the parse, so arguments after them are never
// read.
const FlagOption kFlagOptions[] = {
    {"-h", [](Arguments&) { std::cout << kUsage; std::exit(0); }},
    {"--help", [](Arguments&) { std::cout << kUsage; std::exit(0); }},
    {"--version", [](Arguments&) { std::cout << "kv31sim " KV31_VERSION "\n"; std::exit(0); }},
    {"--force", [](Arguments& a) { a.force = true; }},
    {"--instant", [](Arguments& a) { a.knobs.instant = true; }},
    {"--temp-error", [](Arguments& a) { a.faults.temperature = true; }},
    {"--quiet", [](Arguments& a) { a.quiet = true; }},
};

// Each range is checked by ParseArguments before take runs; "--error-channel 3" is stored as
// channel 2.
const NumberOption kNumberOptions[] = {
    {"--max-clients", 1, 1000, [](Arguments& a, long v) { a.knobs.maxClients = static_cast<int>(v); }},
    {"--idle-timeout", 0, 86400, [](Arguments& a, long v) { a.knobs.idleTimeoutS = static_cast<int>(v); }},
    {"--reply-delay", 0, 60000, [](Arguments& a, long v) { a.knobs.replyDelayMs = static_cast<int>(v); }},
    {"--split-at", 0, 255, [](Arguments& a, long v) { a.knobs.splitAt = static_cast<std::size_t>(v); }},
    {"--split-gap", 0, 60000, [](Arguments& a, long v) { a.knobs.splitGapMs = static_cast<int>(v); }},
    {"--chunk", 0, 255, [](Arguments& a, long v) { a.knobs.chunkBytes = static_cast<std::size_t>(v); }},
    {"--chunk-gap", 0, 60000, [](Arguments& a, long v) { a.knobs.chunkGapMs = static_cast<int>(v); }},
    {"--drop-every", 0, 1000000, [](Arguments& a, long v) { a.knobs.dropEvery = static_cast<int>(v); }},
    {"--corrupt-every", 0, 1000000, [](Arguments& a, long v) { a.knobs.corruptEvery = static_cast<int>(v); }},
    {"--reset-window", 0, 3600000, [](Arguments& a, long v) { a.resetWindow = v; }},
    {"--error-channel", 1, 8, [](Arguments& a, long v) { a.faults.errorChannels.push_back(static_cast<int>(v) - 1); }},
};

// The option name alone tells a pseudo-terminal from a device; the spec is parsed later, in
// AddPorts.
void TakePort(Arguments& a, const std::string& option, const std::string& spec)
{
    a.ports.emplace_back(option == "--pty", spec);
}

void TakeTap(Arguments& a, const std::string&, const std::string& link)
{
    // A tap needs a --pty immediately before it; a --device or a leading --tap is refused.
    if (a.ports.empty() || !a.ports.back().first)
        Refuse("--tap follows the --pty whose line it taps");
    // At most one tap for each line: "--pty A --tap T1 --tap T2" is refused at T2.
    for (const auto& tap : a.taps)
        if (tap.first == a.ports.size() - 1)
            Refuse("one --tap a line");
    a.taps.emplace_back(a.ports.size() - 1, link);
}

void TakeListener(Arguments& a, const std::string& option, const std::string& spec)
{
    a.listeners.emplace_back(option == "--tcp" ? tcpgw::Mode::ModbusTcp : tcpgw::Mode::RtuOverTcp, spec);
}

void TakeZoltexFault(Arguments& a, const std::string&, const std::string& v)
{
    long ch = 0;
    const auto eq = v.find('=');
    // Without '=' kind stays empty, but the eq test below already refuses that case.
    const std::string kind = eq == std::string::npos ? "" : v.substr(eq + 1);
    if (eq == std::string::npos || !ParseInt(v.substr(0, eq), 1, 8, ch) || (kind != "open" && kind != "over"))
        Refuse("bad --zoltex-fault " + v + " (expected N=open or N=over)");
    // "3=open" records channel index 2 with 0x7FF0, "3=over" the same channel with 0x7FFF, the raw
    // values the usage text lists.
    a.faults.zoltex.emplace_back(static_cast<int>(ch) - 1, kind == "open" ? 0x7FF0 : 0x7FFF);
}

const ValueOption kValueOptions[] = {
    {"--pty", TakePort},
    {"--device", TakePort},
    {"--tap", TakeTap},
    {"--tcp", TakeListener},
    {"--rtu-tcp", TakeListener},
    {"--module", [](Arguments& a, const std::string&, const std::string& v) { a.modules.push_back(v); }},
    {"--zoltex-fault", TakeZoltexFault},
    {"--log", [](Arguments& a, const std::string&, const std::string& v) { a.logFile = v; }},
};

// A linear scan by exact name; the return type is a pointer to the table's own element type, so
// one template serves all three tables, and nullptr means no match.
template <typename Table>
auto Find(const Table& table, const std::string& name) -> decltype(&table[0])
{
    for (const auto& option : table)
        if (name == option.name)
            return &option;
    return nullptr;
}

// Reads the command line; exits with the usage on anything it cannot take (and with 0 for --help).
Arguments ParseArguments(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not read that value again as
        // an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Refuse(arg + " needs a value");
            return argv[++i];
        };
#ifdef _WIN32
        // On Windows the serial options are refused here, ahead of the table lookup that would
        // otherwise accept them.
        if (arg == "--pty" || arg == "--device" || arg == "--tap" || arg == "--force")
            Refuse(arg + ": Windows has no pseudo-terminals; kv31sim.exe serves modules behind its\n"
                         "gateway only: --tcp PORT (kv31ctl --port tcp://127.0.0.1:PORT) and --rtu-tcp PORT\n"
                         "(kv31ctl --port rtu+tcp://127.0.0.1:PORT)");
#endif
        // The three tables are tried in turn; an option found in none of them prints the usage and
        // exits with 2.
        if (const FlagOption* flag = Find(kFlagOptions, arg)) {
            flag->take(args);
        } else if (const NumberOption* number = Find(kNumberOptions, arg)) {
            const std::string text = value();
            long v = 0;
            if (!ParseInt(text, number->min, number->max, v))
                Refuse("bad value for " + arg + ": " + text);
            number->take(args, v);
        } else if (const ValueOption* option = Find(kValueOptions, arg)) {
            option->take(args, arg, value());
        } else {
            std::cerr << "kv31sim: unknown option " << arg << "\n\n" << kUsage;
            std::exit(2);
        }
    }
    // With neither a serial port nor a listener there is nothing to serve, so the usage is printed
    // and the program exits with 2.
    if (args.ports.empty() && args.listeners.empty()) {
        std::cerr << kUsage;
        std::exit(2);
    }
    // Modules given with --module live only on the gateway's line, so they need a listener to be
    // reached.
    if (!args.modules.empty() && args.listeners.empty())
        Refuse("--module puts a module behind --tcp or --rtu-tcp; give one of them");
    return args;
}

// The modules on the gateway's line: those of --module, one at station 1 when none is given
// and there is a listener. Nothing when two would answer at one station.
std::optional<std::vector<ModuleConfig>> LineModules(const Arguments& args)
{
    std::vector<ModuleConfig> modules;
    for (const std::string& spec : args.modules) {
        std::stringstream items(spec);
        std::optional<ModuleConfig> config;
        std::string error;
        // Silent is not allowed here, so a successful parse always leaves config holding a module.
        if (!ParseSettings(items, false, static_cast<int>(args.resetWindow), config, error)) {
            std::cerr << "kv31sim: --module " << spec << ": " << error << '\n';
            return std::nullopt;
        }
        // Checked against the modules already taken: "--module addr=2 --module addr=2" fails at
        // the second.
        for (const ModuleConfig& other : modules) {
            if (other.address == config->address) {
                std::cerr << "kv31sim: --module " << spec << ": station " << int(config->address) << " is already on the line\n";
                return std::nullopt;
            }
        }
        modules.push_back(*config);
    }
    // The default module comes only with a listener; with serial ports alone the result is an
    // empty list, not a failure.
    if (modules.empty() && !args.listeners.empty()) {
        ModuleConfig config;
        config.resetWindowMs = static_cast<int>(args.resetWindow);
        modules.push_back(config);
    }
    return modules;
}

#ifndef _WIN32
// The serial ports, each with its module and the forced faults; false after saying why.
bool AddPorts(Server& server, const Arguments& args)
{
    // Paths are made absolute and normalised, so "a" and "./a" count as one path; taps share this
    // set, so a tap's link cannot repeat a port's path.
    std::set<std::string> paths;
    for (std::size_t i = 0; i < args.ports.size(); ++i) {
        const auto& [pty, spec] = args.ports[i];
        PortArg port;
        std::string error;
        bool ok = ParsePort(spec, pty, static_cast<int>(args.resetWindow), port, error);
        if (ok && !paths.insert(std::filesystem::absolute(port.path).lexically_normal().string()).second) {
            error = "the same path is given twice";
            ok = false;
        }
        // g_stop is tested between ports, so a signal during setup stops further ports from being
        // added.
        if (!ok || g_stop || !(port.pty ? server.AddPty(port.path, port.module, error, args.force) : server.AddDevice(port.path, port.module, error))) {
            if (error.empty())
                error = "stopped by a signal";
            std::cerr << "kv31sim: " << spec << ": " << error << '\n';
            return false;
        }
        // Faults reach only ports that have a module.
        if (Module* m = server.ModuleAt(i))
            args.faults.ApplyTo(*m);
    }
    // Taps are added after every port, so the port index each one names already exists in the
    // server.
    for (const auto& [port, link] : args.taps) {
        std::string error;
        if (!paths.insert(std::filesystem::absolute(link).lexically_normal().string()).second)
            error = "the same path is given twice";
        if (!error.empty() || !server.AddTap(port, link, error, args.force)) {
            std::cerr << "kv31sim: --tap " << link << ": " << error << '\n';
            return false;
        }
    }
    return true;
}
#endif

// The gateway's modules and listeners; each listener's address goes to stdout once it listens,
// for whoever started it with port 0. False after saying why.
bool AddGateway(TcpGateway& gateway, const Arguments& args, const std::vector<ModuleConfig>& modules)
{
    // Modules are added in order, so ModuleAt(i) is the one just added; the command line's faults
    // apply to each gateway module as well.
    for (std::size_t i = 0; i < modules.size(); ++i) {
        gateway.AddModule(modules[i]);
        args.faults.ApplyTo(*gateway.ModuleAt(i));
    }
    for (const auto& [mode, spec] : args.listeners) {
        std::string bound;
        std::string error;
        const char* option = mode == tcpgw::Mode::ModbusTcp ? "--tcp " : "--rtu-tcp ";
        if (!gateway.Listen(mode, spec, bound, error)) {
            std::cerr << "kv31sim: " << option << spec << ": " << error << '\n';
            return false;
        }
        // std::endl flushes, so a parent that started the listener with port 0 reads the bound
        // address as soon as it listens.
        std::cout << (mode == tcpgw::Mode::ModbusTcp ? "tcp " : "rtu-tcp ") << bound << std::endl;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Ctrl-C and Ctrl-Break in the console window.
    std::signal(SIGINT, OnSignal);
    // SIGBREAK is the Windows signal for Ctrl-Break.
    std::signal(SIGBREAK, OnSignal);
    std::signal(SIGTERM, OnSignal);
#else
    // A log reader that goes away must not end the simulator (and leave its links behind).
    std::signal(SIGPIPE, SIG_IGN);
    // Handlers go in before the arguments are parsed, so a signal arriving while ports are being
    // set up is already seen by AddPorts.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGUSR1 gets its own handler, which raises only the power-cycle flag and leaves g_stop
    // alone.
    struct sigaction power {};
    power.sa_handler = OnPowerCycle;
    sigemptyset(&power.sa_mask);
    sigaction(SIGUSR1, &power, nullptr);
#endif

    // ParseArguments exits by itself on a bad command line; only a bad --module list returns here,
    // with status 2.
    const Arguments args = ParseArguments(argc, argv);
    const std::optional<std::vector<ModuleConfig>> lineModules = LineModules(args);
    if (!lineModules)
        return 2;
    std::ofstream logStream;
    if (!args.logFile.empty()) {
        // Opened for appending, so the log of an earlier run is kept.
        logStream.open(args.logFile, std::ios::app);
        if (!logStream) {
            std::cerr << "kv31sim: cannot write " << args.logFile << '\n';
            return 2;
        }
    }
    // Captures args and logStream by reference, both of which outlive every Run; std::endl flushes
    // each line so a reader sees it at once.
    TcpGateway::Log log = [&](const std::string& line) {
        if (args.quiet)
            return;
        std::ostream& out = logStream.is_open() ? static_cast<std::ostream&>(logStream) : std::cerr;
        out << line << std::endl;
    };

    const auto start = std::chrono::steady_clock::now();
    // Milliseconds since the simulator started, on the steady clock, so a change of the wall clock
    // does not move the modules' time.
    const Module::Clock moduleClock = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
#ifdef _WIN32
    // Poll's timeouts in milliseconds rather than the default 15.6 ms ticks, for reply delays
    // and chunk gaps.
    ::timeBeginPeriod(1);
    // On Windows only the gateway runs, with no serial server around it.
    TcpGateway gateway(args.knobs, log, moduleClock);
    if (!AddGateway(gateway, args, *lineModules))
        return 1;
    gateway.Run(g_stop);
    ::timeEndPeriod(1);
#else
    Server server(args.knobs, log, moduleClock);
    // A failure removes the links that earlier ports already made before the exit with status 1.
    if (!AddPorts(server, args) || !AddGateway(server.Gateway(), args, *lineModules)) {
        server.RemoveLinks();
        return 1;
    }
    // Returns once g_stop is set.
    server.Run(g_stop, &g_powerCycle);
    // Run the removal on the normal exit too, so no symlink outlives the process after SIGINT or
    // SIGTERM.
    server.RemoveLinks();
#endif
    return 0;
}
