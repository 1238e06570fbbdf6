#include "cli.h"

#include "app_settings.h"
#include "global.h"
#include "link.h"
#include "numbers.h"
#include "parameters.h"
#include "port_access.h"
#include "port_map.h"
#include "product.h"
#include "qt_sio.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace ctl {

namespace {

const char* const kHelp = R"(Usage: kv31ctl [options] COMMAND [arguments]

Scripts the KV31-P analog output module (a Modbus RTU slave) on a serial line.

Commands:
  ports                     the numbered ports with their devices: opens, busy, missing, or
                            refused for lack of permission (and how to fix that)
  scan                      find modules: every mapped port (or those of --port) at every
                            rate, in parallel across ports; reports port, device, rate,
                            parity, stop bits, station and ID
  get NAME...               read values by name (one name: the value alone)
  set NAME VALUE [NAME VALUE]...
                            write values; every value is checked before anything is sent
  restart                   restart the module (new line settings take effect)
  reset                     reset the line settings to 9600 8N1, station 1 (accepted within
                            2 s of a start)
  dump                      every readable value, as a table (or JSON with --json)
  apply FILE                write the settings of a JSON object or an INI file (NAME = VALUE
                            lines): all checked first, line settings and station last, each
                            read back; a restart only with --restart
  watch NAME...             read the values every --interval ms as CSV lines until
                            interrupted (or --count lines)
  names                     list every NAME with what it holds

Options:
  --port N|DEVICE           port number (KV31_PORTS or the platform's numbering) or device
                            path; for scan a comma-separated list
  --baud RATE               the PC's rate [9600]
  --parity none|odd|even    [none]
  --stop 1|2                [1]
  --station N               station address, 0..255 (0: every module on the line) [1]
  --timeout MS              wait for a reply [500; scan: from the rate]
  --retries N               try again after no, a corrupted or a mismatched reply [1]
  --unit raw|V|mA           how output values are shown [raw]
  --json                    machine-readable output
  --verbose                 every frame in hex on stderr, as the tool's traffic pane shows it
  --rates LIST              scan: the rates to try [1200,2400,4800,9600,19200,38400,57600,115200]
  --stations A-B            scan: ask each station of the range instead of station 0 (several
                            modules on one line)
  --restart                 apply: restart the module at the end
  --restart-key N, --reset-key N
                            the keys written by restart and reset [the tool's settings
                            Module/RestartKey and Module/ResetKey, else 0x5AA5 and 0xA55A]
  --interval MS             watch: time between readings [1000]
  --count N                 watch: stop after N lines
  -h, --help                this text

Values: baud as 9600; parity none/odd/even; stop 1/1.5/2; outputs as raw counts 0..16000 or
with a unit (5V, 12.5mA); limits with one decimal (-12.5); input types as 4~20mA; sources as
set or ch1..ch8; rates as off or 8sps..860sps; display as ad or physical.

Exit codes: 0 success; 1 usage or invalid value (nothing written); 2 no valid reply; 3 the
module answered with an exception; 4 port error (missing, busy, permission); 5 apply: a value
read back differs.
)";

struct Options {
    std::string port;
    LineSettings line;
    int station = 1;
    int timeoutMs = -1;
    int retries = 1;
    Unit unit = Unit::Raw;
    bool json = false;
    bool verbose = false;
    bool restart = false;
    std::vector<int> rates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    int stationFrom = 0, stationTo = -1;
    std::optional<std::uint16_t> restartKey, resetKey;
    int intervalMs = 1000;
    long count = -1;
    std::vector<std::string> words; // the command and its arguments
};

struct UsageError {
    std::string what;
};

long Number(const std::string& option, const std::string& text, long min, long max)
{
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
        throw UsageError{option + ": \"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max)};
    return v;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty())
            out.push_back(item);
    return out;
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError{a + " needs a value"};
            return argv[++i];
        };
        if (a == "-h" || a == "--help")
            o.words = {"help"};
        else if (a == "--port")
            o.port = value();
        else if (a == "--baud")
            o.line.rate = static_cast<int>(Number(a, value(), 1, 4000000));
        else if (a == "--parity") {
            const std::string p = value();
            const auto it = std::find(kv31::kParityNames.begin(), kv31::kParityNames.end(), p);
            if (it == kv31::kParityNames.end())
                throw UsageError{"--parity: none, odd or even"};
            o.line.parity = static_cast<int>(it - kv31::kParityNames.begin());
        } else if (a == "--stop")
            o.line.stopBits = static_cast<int>(Number(a, value(), 1, 2));
        else if (a == "--station")
            o.station = static_cast<int>(Number(a, value(), 0, 255));
        else if (a == "--timeout")
            o.timeoutMs = static_cast<int>(Number(a, value(), 1, 600000));
        else if (a == "--retries")
            o.retries = static_cast<int>(Number(a, value(), 0, 100));
        else if (a == "--unit") {
            const auto u = ParseUnit(value());
            if (!u)
                throw UsageError{"--unit: raw, V or mA"};
            o.unit = *u;
        } else if (a == "--json")
            o.json = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--restart")
            o.restart = true;
        else if (a == "--rates") {
            o.rates.clear();
            for (const std::string& r : Split(value(), ','))
                o.rates.push_back(static_cast<int>(Number(a, r, 1, 4000000)));
        } else if (a == "--stations") {
            const std::string range = value();
            const auto dash = range.find('-');
            o.stationFrom = static_cast<int>(Number(a, range.substr(0, dash), 1, 255));
            o.stationTo = dash == std::string::npos ? o.stationFrom : static_cast<int>(Number(a, range.substr(dash + 1), 1, 255));
        } else if (a == "--restart-key" || a == "--reset-key") {
            const auto key = ParseKeySetting(value());
            if (!key)
                throw UsageError{a + ": a decimal or 0x-prefixed number from 0 to 65535"};
            (a == "--restart-key" ? o.restartKey : o.resetKey) = key;
        } else if (a == "--interval")
            o.intervalMs = static_cast<int>(Number(a, value(), 1, 3600000));
        else if (a == "--count")
            o.count = Number(a, value(), 0, 1000000000);
        else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
            throw UsageError{"unknown option " + a};
        else
            o.words.push_back(a);
    }
    return o;
}

// ---- Ports --------------------------------------------------------------------------------

struct PortChoice {
    PortMap map;
    int number;
    std::string device;
};

PortChoice ChoosePort(const std::string& text)
{
    if (text.empty())
        throw UsageError{"--port is needed"};
    const bool isNumber = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (isNumber) {
        const int n = static_cast<int>(Number("--port", text, 1, 100));
        PortMap map = PortMap::FromEnvironment();
        return {map, n, map.DeviceOf(n)};
    }
    return {PortMap::Only({{1, text}}), 1, text};
}

std::string PortErrorText(const std::string& device, int result)
{
    if (result == SIO_BADPARM)
        return device + ": the port cannot use these line settings";
    const PortCheck check = ClassifyOpenFailure(device);
    switch (check.state) {
    case PortState::Missing: return device.empty() ? "no device for this port number" : device + ": no such device";
    case PortState::NoPermission: return PermissionHintEn(check);
    case PortState::Busy: return device + ": busy (another program holds it)";
    case PortState::Opens: break;
    }
    return device + ": cannot be opened";
}

// ---- Reading and writing by name -----------------------------------------------------------

struct Session {
    Options& o;
    std::ostream& out;
    std::ostream& err;
    PortChoice port;
    QtSio sio;
    Link link;

    Session(Options& options, std::ostream& o_, std::ostream& e_)
        : o(options)
        , out(o_)
        , err(e_)
        , port(ChoosePort(options.port))
        , sio(port.map)
        , link(sio, port.number)
    {
        if (o.verbose)
            link.verbose = &err;
    }

    int Open()
    {
        const int result = link.Open(o.line);
        if (result != SIO_OK) {
            err << "kv31ctl: " << PortErrorText(port.device, result) << '\n';
            return kPortError;
        }
        return kOk;
    }

    int Timeout() const { return o.timeoutMs > 0 ? o.timeoutMs : 500; }

    static int ExitOf(const Result& r)
    {
        switch (r.outcome) {
        case Outcome::Ok: return kOk;
        case Outcome::Exception: return kException;
        case Outcome::PortError: return kPortError;
        default: return kNoReply;
        }
    }

    // Reads one parameter; on failure reports it and gives the exit code.
    int Read(const Parameter& p, std::uint16_t& value)
    {
        const kv31::Request request{p.readFunction, p.reg, 1, {}};
        const Result r = link.Exchange(static_cast<std::uint8_t>(o.station), request, Timeout(), o.retries);
        if (r.outcome != Outcome::Ok) {
            err << "kv31ctl: " << p.name << ": " << Describe(r.outcome, r.exceptionCode) << '\n';
            return ExitOf(r);
        }
        value = kv31::ReplyValue(r.reply, 0);
        return kOk;
    }

    int Write(const std::string& what, std::uint16_t reg, std::uint16_t value)
    {
        const Result r = link.Exchange(static_cast<std::uint8_t>(o.station), kv31::WriteSingle(reg, value), Timeout(), o.retries);
        if (r.outcome != Outcome::Ok) {
            err << "kv31ctl: " << what << ": " << Describe(r.outcome, r.exceptionCode) << '\n';
            return ExitOf(r);
        }
        return kOk;
    }
};

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string JsonValue(const Parameter& p, std::uint16_t raw, Unit unit)
{
    const std::string text = FormatValue(p, raw, unit);
    return IsNumeric(p, raw) && (p.kind != Kind::Output || unit == Unit::Raw) ? text : JsonString(text);
}

const Parameter& Need(const std::string& name)
{
    const Parameter* p = FindParameter(name);
    if (!p)
        throw UsageError{"unknown name \"" + name + "\" (kv31ctl names lists them)"};
    return *p;
}

kv31::ModuleKeys Keys(const Options& o, std::ostream& err)
{
    QtSettingsStore settings(kv31::kSettingsName);
    kv31::ModuleKeys keys = KeysFromSettings(settings, err);
    if (o.restartKey)
        keys.restart = *o.restartKey;
    if (o.resetKey)
        keys.reset = *o.resetKey;
    return keys;
}

// The NAMEs after the command, all known before the port is opened.
std::vector<const Parameter*> NamedParameters(const Options& o)
{
    if (o.words.size() < 2)
        throw UsageError{o.words[0] + " needs at least one NAME"};
    std::vector<const Parameter*> params;
    for (std::size_t i = 1; i < o.words.size(); ++i)
        params.push_back(&Need(o.words[i]));
    return params;
}

int CmdGet(Options& o, std::ostream& out, std::ostream& err)
{
    const std::vector<const Parameter*> params = NamedParameters(o);
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    int worst = kOk;
    std::string json;
    for (const Parameter* p : params) {
        std::uint16_t v = 0;
        const int e = s.Read(*p, v);
        if (e != kOk) {
            worst = worst ? worst : e;
            continue;
        }
        if (o.json)
            json += (json.empty() ? "" : ", ") + JsonString(p->name) + ": " + JsonValue(*p, v, o.unit);
        else if (params.size() == 1)
            out << FormatValue(*p, v, o.unit) << '\n';
        else
            out << p->name << ' ' << FormatValue(*p, v, o.unit) << '\n';
    }
    if (o.json)
        out << "{" << json << "}\n";
    return worst;
}

int CmdSet(Options& o, std::ostream& out, std::ostream& err)
{
    if (o.words.size() < 3 || o.words.size() % 2 == 0)
        throw UsageError{"set needs NAME VALUE pairs"};
    std::vector<std::pair<const Parameter*, std::uint16_t>> writes;
    for (std::size_t i = 1; i + 1 < o.words.size(); i += 2) {
        const Parameter& p = Need(o.words[i]);
        std::string error;
        const auto v = ParseValue(p, o.words[i + 1], error);
        if (!v)
            throw UsageError{error};
        writes.emplace_back(&p, *v);
    }
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    for (const auto& [p, v] : writes)
        if (int e = s.Write(p->name, p->reg, v))
            return e;
    return kOk;
}

int CmdKey(Options& o, std::ostream& out, std::ostream& err, bool restart)
{
    const kv31::ModuleKeys keys = Keys(o, err);
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    return restart ? s.Write("restart", kv31::kRegRestart, keys.restart) : s.Write("reset", kv31::kRegReset, keys.reset);
}

int CmdDump(Options& o, std::ostream& out, std::ostream& err)
{
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    int worst = kOk;
    std::string json;
    for (const Parameter& p : Parameters()) {
        std::uint16_t v = 0;
        const int e = s.Read(p, v);
        if (e == kPortError || e == kNoReply)
            return e; // the module is gone: no point asking the rest
        if (e != kOk) {
            worst = worst ? worst : e;
            continue;
        }
        if (o.json)
            json += (json.empty() ? "" : ",\n  ") + JsonString(p.name) + ": " + JsonValue(p, v, o.unit);
        else
            out << std::left << std::setw(16) << p.name << FormatValue(p, v, o.unit) << '\n';
    }
    if (o.json)
        out << "{\n  " << json << "\n}\n";
    return worst;
}

// NAME = VALUE pairs of a JSON object or an INI file, in the file's order.
std::vector<std::pair<std::string, std::string>> ReadSettingsFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw UsageError{"cannot read " + path};
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        if (!doc.isObject())
            throw UsageError{path + ": not a JSON object (" + error.errorString().toStdString() + ")"};
        // QJsonObject sorts its keys; take the file's order from the text.
        const QJsonObject object = doc.object();
        std::vector<std::pair<std::size_t, std::string>> order;
        for (const QString& key : object.keys())
            order.emplace_back(text.find("\"" + key.toStdString() + "\""), key.toStdString());
        std::sort(order.begin(), order.end());
        for (const auto& [at, key] : order) {
            const QJsonValue v = object.value(QString::fromStdString(key));
            std::string value;
            if (v.isString())
                value = v.toString().toStdString();
            else if (v.isDouble())
                value = QString::number(v.toDouble(), 'g', 17).toStdString();
            else
                throw UsageError{path + ": " + key + " must be a string or a number"};
            pairs.emplace_back(key, value);
        }
        return pairs;
    }
    std::stringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';' || line[start] == '[')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw UsageError{path + ":" + std::to_string(number) + ": expected NAME = VALUE"};
        auto trim = [](std::string s) {
            const auto a = s.find_first_not_of(" \t\r\"");
            const auto b = s.find_last_not_of(" \t\r\"");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        pairs.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return pairs;
}

int CmdApply(Options& o, std::ostream& out, std::ostream& err)
{
    if (o.words.size() != 2)
        throw UsageError{"apply needs one FILE"};
    std::vector<std::pair<const Parameter*, std::uint16_t>> writes;
    for (const auto& [name, text] : ReadSettingsFile(o.words[1])) {
        const Parameter& p = Need(name);
        std::string error;
        const auto v = ParseValue(p, text, error);
        if (!v)
            throw UsageError{error};
        writes.emplace_back(&p, *v);
    }
    // Line settings and the station address last: they take effect at the restart, and the
    // module keeps answering as it is until then.
    auto lineSetting = [](const Parameter* p) {
        return p->reg == kv31::kRegParityCode || p->reg == kv31::kRegStopCode || p->reg == kv31::kRegBaudCode
            || p->reg == kv31::kRegStationAddress;
    };
    std::stable_partition(writes.begin(), writes.end(), [&](const auto& w) { return !lineSetting(w.first); });
    const kv31::ModuleKeys keys = Keys(o, err);
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    for (const auto& [p, v] : writes) {
        if (int e = s.Write(p->name, p->reg, v))
            return e;
        std::uint16_t back = 0;
        if (int e = s.Read(*p, back))
            return e;
        if (back != v) {
            err << "kv31ctl: " << p->name << ": wrote " << FormatValue(*p, v, o.unit) << ", read back " << FormatValue(*p, back, o.unit) << '\n';
            return kVerify;
        }
        if (o.verbose)
            err << p->name << " = " << FormatValue(*p, v, o.unit) << " (verified)\n";
    }
    if (o.restart)
        return s.Write("restart", kv31::kRegRestart, keys.restart);
    return kOk;
}

std::atomic<bool> g_interrupted{false};
void OnInterrupt(int)
{
    g_interrupted = true;
}

int CmdWatch(Options& o, std::ostream& out, std::ostream& err)
{
    const std::vector<const Parameter*> params = NamedParameters(o);
    Session s(o, out, err);
    if (int e = s.Open())
        return e;
    g_interrupted = false;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    out << "time_ms";
    for (const Parameter* p : params)
        out << ',' << p->name;
    out << std::endl;
    const auto start = Link::Clock::now();
    auto next = start;
    for (long line = 0; (o.count < 0 || line < o.count) && !g_interrupted; ++line) {
        std::ostringstream row;
        row << std::chrono::duration_cast<std::chrono::milliseconds>(Link::Clock::now() - start).count();
        for (const Parameter* p : params) {
            std::uint16_t v = 0;
            const int e = s.Read(*p, v);
            if (e == kPortError)
                return e;
            row << ',' << (e == kOk ? FormatValue(*p, v, o.unit) : "");
        }
        out << row.str() << std::endl;
        next += std::chrono::milliseconds(o.intervalMs);
        while (!g_interrupted && Link::Clock::now() < next && (o.count < 0 || line + 1 < o.count))
            std::this_thread::sleep_for(std::min<Link::Clock::duration>(next - Link::Clock::now(), std::chrono::milliseconds(50)));
    }
    return kOk;
}

// ---- Ports and scan -------------------------------------------------------------------------

int CmdPorts(Options& o, std::ostream& out, std::ostream&)
{
    const PortMap map = PortMap::FromEnvironment();
    QtSio sio(map);
    std::string json;
    for (int n = 1; n <= 100; ++n) {
        const std::string device = map.DeviceOf(n);
        if (device.empty() || !FileAccess::System().exists(device))
            continue;
        PortCheck check{PortState::Opens, device, {}};
        if (sio.sio_open(n) == SIO_OK)
            sio.sio_close(n);
        else
            check = ClassifyOpenFailure(device);
        const char* state = check.state == PortState::Opens ? "ok" : check.state == PortState::Busy ? "busy"
                          : check.state == PortState::NoPermission ? "permission" : "missing";
        if (o.json) {
            json += std::string(json.empty() ? "" : ",\n  ") + "{\"port\": " + std::to_string(n) + ", \"device\": " + JsonString(device)
                  + ", \"state\": \"" + state + "\"" + (check.group.empty() ? "" : ", \"group\": " + JsonString(check.group)) + "}";
        } else {
            out << "COM" << std::left << std::setw(4) << n << std::setw(28) << device;
            if (check.state == PortState::NoPermission)
                out << PermissionHintEn(check);
            else
                out << (check.state == PortState::Opens ? "opens" : check.state == PortState::Busy ? "busy (another program holds it)" : "missing");
            out << '\n';
        }
    }
    if (o.json)
        out << "[" << (json.empty() ? "" : "\n  " + json + "\n") << "]\n";
    return kOk;
}

struct Found {
    int port;
    std::string device;
    int rate, parity, stopBits, station;
    std::optional<std::uint16_t> id;
};

std::vector<Found> ScanPort(const Options& o, const PortMap& map, int port, std::string& problem)
{
    std::vector<Found> found;
    QtSio sio(map);
    Link link(sio, port);
    for (int rate : o.rates) {
        LineSettings line = o.line;
        line.rate = rate;
        const int opened = link.Open(line);
        if (opened == SIO_BADPARM)
            continue; // the PC cannot use this rate
        if (opened != SIO_OK) {
            problem = PortErrorText(map.DeviceOf(port), opened);
            return found;
        }
        // The probe's reply is 15 bytes: wait for both ways and a margin.
        const int timeout = o.timeoutMs > 0 ? o.timeoutMs : 60 + static_cast<int>((8 + 15) * 11 * 1000 / rate);
        std::vector<int> stations;
        if (o.stationTo >= o.stationFrom && o.stationFrom > 0) {
            for (int st = o.stationFrom; st <= o.stationTo; ++st)
                stations.push_back(st);
        } else {
            stations.push_back(0); // as the tool's own search: every module answers station 0
        }
        for (int asked : stations) {
            int station = asked;
            if (asked == 0) {
                // The tool's own probe; then the station register says who answered.
                if (link.Exchange(0, kv31::DetectProbe(), timeout, 0).outcome != Outcome::Ok)
                    continue;
                const Result who = link.Exchange(0, kv31::ReadHolding(kv31::kRegStationAddress), timeout, o.retries);
                if (who.outcome != Outcome::Ok)
                    continue;
                station = kv31::ReplyValue(who.reply, 0);
            } else if (link.Exchange(static_cast<std::uint8_t>(asked), kv31::ReadHolding(kv31::kRegStationAddress), timeout, 0).outcome
                       != Outcome::Ok) {
                continue;
            }
            Found f{port, map.DeviceOf(port), rate, line.parity, line.stopBits, station, std::nullopt};
            const Result id = link.Exchange(static_cast<std::uint8_t>(f.station), kv31::ReadHolding(kv31::kRegId), timeout, o.retries);
            if (id.outcome == Outcome::Ok)
                f.id = kv31::ReplyValue(id.reply, 0);
            found.push_back(f);
        }
        link.Close();
        if (!found.empty())
            break;
    }
    return found;
}

int CmdScan(Options& o, std::ostream& out, std::ostream& err)
{
    PortMap map = PortMap::FromEnvironment();
    std::vector<int> ports;
    if (!o.port.empty()) {
        int next = 1;
        std::map<int, std::string> devices;
        bool anyDevice = false;
        for (const std::string& item : Split(o.port, ',')) {
            if (std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                ports.push_back(static_cast<int>(Number("--port", item, 1, 100)));
            } else {
                anyDevice = true;
                devices[next] = item;
                ports.push_back(next++);
            }
        }
        if (anyDevice) {
            // Devices given by path are numbered in the order given.
            for (int& p : ports)
                if (!devices.count(p))
                    throw UsageError{"--port: give either numbers or devices"};
            map = PortMap::Only(devices);
        }
    } else {
        for (int n = 1; n <= 100; ++n)
            if (const std::string d = map.DeviceOf(n); !d.empty() && FileAccess::System().exists(d))
                ports.push_back(n);
    }
    std::vector<std::vector<Found>> results(ports.size());
    std::vector<std::string> problems(ports.size());
    // One thread a port; the serial engine wants threads of its own kind. The line tables are
    // filled here, before any thread reads them.
    InitLineTables();
    std::vector<std::unique_ptr<QThread>> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back(QThread::create([&, i] { results[i] = ScanPort(o, map, ports[i], problems[i]); }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();

    std::string json;
    int count = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!problems[i].empty() && !o.port.empty())
            err << "kv31ctl: COM" << ports[i] << ": " << problems[i] << '\n';
        for (const Found& f : results[i]) {
            ++count;
            const std::string parity(kv31::kParityNames[static_cast<std::size_t>(f.parity)]);
            if (o.json) {
                json += std::string(json.empty() ? "" : ",\n  ") + "{\"port\": " + std::to_string(f.port) + ", \"device\": " + JsonString(f.device)
                      + ", \"baud\": " + std::to_string(f.rate) + ", \"parity\": \"" + parity + "\", \"stop\": " + std::to_string(f.stopBits)
                      + ", \"station\": " + std::to_string(f.station) + ", \"id\": " + (f.id ? std::to_string(*f.id) : "null") + "}";
            } else {
                out << "COM" << f.port << "  " << f.device << "  " << f.rate << ' ' << parity << ' ' << f.stopBits << "  station " << f.station
                    << "  id " << (f.id ? std::to_string(*f.id) : "?") << '\n';
            }
        }
    }
    if (o.json)
        out << "[" << (json.empty() ? "" : "\n  " + json + "\n") << "]\n";
    else if (count == 0)
        err << "kv31ctl: no module found\n";
    return count > 0 ? kOk : kNoReply;
}

int CmdNames(std::ostream& out)
{
    for (const Parameter& p : Parameters())
        out << std::left << std::setw(16) << p.name << p.help << '\n';
    return kOk;
}

} // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    try {
        Options o = Parse(argc, argv);
        if (o.words.empty() || o.words[0] == "help") {
            (o.words.empty() ? err : out) << kHelp;
            return o.words.empty() ? kUsage : kOk;
        }
        const std::string& command = o.words[0];
        if (command == "ports")
            return CmdPorts(o, out, err);
        if (command == "scan")
            return CmdScan(o, out, err);
        if (command == "get")
            return CmdGet(o, out, err);
        if (command == "set")
            return CmdSet(o, out, err);
        if (command == "restart")
            return CmdKey(o, out, err, true);
        if (command == "reset")
            return CmdKey(o, out, err, false);
        if (command == "dump")
            return CmdDump(o, out, err);
        if (command == "apply")
            return CmdApply(o, out, err);
        if (command == "watch")
            return CmdWatch(o, out, err);
        if (command == "names")
            return CmdNames(out);
        throw UsageError{"unknown command \"" + command + "\" (kv31ctl --help lists them)"};
    } catch (const UsageError& e) {
        err << "kv31ctl: " << e.what << '\n';
        return kUsage;
    }
}

} // namespace ctl
