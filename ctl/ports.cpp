// The ports and the modules on them: ports and scan.
#include "command.h"
#include "ports.h"
#include "progress.h"
#include "session.h"
#include "parameters.h"
#include "stats.h"

#include "port_access.h"
#include "port_list.h"
#include "port_lock.h"
#include "port_map.h"
#include "serial_transport.h"
#include "text.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ctl {

namespace {

const char* StateWord(PortState state)
{
    switch (state) {
    case PortState::Opens: return "ok";
    case PortState::Busy: return "busy";
    case PortState::NoPermission: return "permission";
    case PortState::Missing: return "missing";
    default: return "unusable";
    }
}

std::string StateText(const PortCheck& check)
{
    switch (check.state) {
    case PortState::Opens: return "opens";
    case PortState::Busy: return BusyTextEn(check);
    case PortState::Missing: return "missing";
    default: return PortHintEn(check);
    }
}

// A port to scan: its number where the port map gives the device one, and its device; or a
// gateway (its address written out whole as the device).
struct ScanPort {
    std::optional<int> number;
    std::string device;
    std::optional<GatewayAddress> gateway;
    std::string given; // as --port gave it, or the number of a port the system has
};

// How long a station behind a gateway may take to answer the search, unless --timeout says:
// enough for the probe's request and reply on the gateway's serial side at 2400 baud and a
// margin for the network.
constexpr int kGatewayScanTimeoutMs = 200;

std::string Resolved(const std::string& path)
{
    std::error_code ec;
    const auto p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

// The number the port map gives a device (by path or by what it resolves to), if any.
std::optional<int> NumberOf(const PortMap& map, const std::string& device)
{
    const std::string wanted = Resolved(device);
    for (int n = 1; n <= 100; ++n) {
        const std::string d = map.DeviceOf(n);
        if (!d.empty() && (d == device || Resolved(d) == wanted))
            return n;
    }
    return std::nullopt;
}

struct Found {
    ScanPort port;
    kv31::LineSettings line;
    int station = 0;
    std::optional<std::uint16_t> id;
};

struct PortScan {
    std::vector<Found> found;
    std::string problem; // why the port could not be searched
};

// The module's framings, likeliest first, narrowed by --parity and --stop.
std::vector<std::pair<kv31::Parity, kv31::StopBits>> Framings(const Options& o)
{
    using kv31::Parity;
    using kv31::StopBits;
    static const std::pair<Parity, StopBits> all[] = {{Parity::None, StopBits::One}, {Parity::None, StopBits::Two},
                                                      {Parity::Even, StopBits::One}, {Parity::Odd, StopBits::One},
                                                      {Parity::Even, StopBits::Two}, {Parity::Odd, StopBits::Two}};
    std::vector<std::pair<Parity, StopBits>> out;
    for (const auto& [parity, stop] : all)
        if ((!o.parityGiven || parity == o.line.parity) && (!o.stopGiven || stop == o.line.stopBits))
            out.emplace_back(parity, stop);
    return out;
}

std::vector<int> Stations(const Options& o)
{
    std::vector<int> stations;
    if (o.stationTo >= o.stationFrom && o.stationFrom > 0)
        for (int st = o.stationFrom; st <= o.stationTo; ++st)
            stations.push_back(st);
    else
        stations.push_back(0); // as the tool's own search: every module answers station 0
    return stations;
}

// One exchange of the search: station, request and the retries after no or a bad reply.
using Ask = std::function<kv31::ExchangeResult(std::uint8_t station, const kv31::Request& request, int retries)>;

// Asks each station on an open port and adds those that answer to `result`. Station 0 is the
// tool's own probe, after which the station register says who answered. A station counts only
// by a normal answer, never by an exception (a gateway's "no path to the target" or "the
// target did not answer" included). Stops when the port fails, with the reason in `result`.
void AskStations(const std::vector<int>& stations, const Found& at, int retries, const Ask& ask, const std::atomic<bool>& interrupted,
                 PortScan& result)
{
    auto failed = [&](const kv31::ExchangeResult& r) {
        if (r.outcome != kv31::Outcome::PortError)
            return false;
        result.problem = r.detail.rfind(at.port.device, 0) == 0 ? r.detail : at.port.device + ": " + kv31::Describe(r);
        return true;
    };
    for (int asked : stations) {
        if (interrupted)
            return;
        int station = asked;
        const kv31::ExchangeResult probe =
            asked == 0 ? ask(0, kv31::DetectProbe(), 0) : ask(static_cast<std::uint8_t>(asked), kv31::ReadHolding(kv31::kRegStationAddress), 0);
        if (failed(probe))
            return;
        if (!probe.ok())
            continue;
        if (asked == 0) {
            const kv31::ExchangeResult who = ask(0, kv31::ReadHolding(kv31::kRegStationAddress), retries);
            if (failed(who))
                return;
            if (!who.ok())
                continue;
            station = kv31::ReplyValue(who.reply, 0);
        }
        Found f = at;
        f.station = station;
        const kv31::ExchangeResult id = ask(static_cast<std::uint8_t>(station), kv31::ReadHolding(kv31::kRegId), retries);
        if (id.ok())
            f.id = kv31::ReplyValue(id.reply, 0);
        result.found.push_back(f);
        if (failed(id))
            return;
    }
}

// A search's steps as the ports' threads go through them, told in order, one at a time.
class ScanSteps {
public:
    ScanSteps(int total, const ScanTold& told)
        : m_told(told)
    {
        m_now.total = total;
    }
    // A step begins on `port`: at `line` on a serial port, nothing through a gateway.
    void Trying(const ScanPort& port, std::optional<kv31::LineSettings> line)
    {
        if (!m_told)
            return;
        std::lock_guard lock(m_mutex);
        m_now.port = port.given;
        m_now.device = port.device;
        m_now.gateway = port.gateway ? std::optional<std::string>(port.gateway->Text()) : std::nullopt;
        m_now.line = line;
        m_told(m_now);
    }
    // n more steps are done.
    void Done(int n)
    {
        if (!m_told || n <= 0)
            return;
        std::lock_guard lock(m_mutex);
        m_now.done += n;
        if (m_now.done >= m_now.total)
            m_now = ScanProgress{m_now.done, m_now.total, {}, {}, {}, {}};
        m_told(m_now);
    }

private:
    const ScanTold& m_told;
    std::mutex m_mutex;
    ScanProgress m_now;
};

// What one port's search tells as it goes: the steps tried, and the port's link statistics
// once it ends.
class ScanTell {
public:
    ScanTell(ScanSteps& steps, StatsBook* stats, const kv31::Engine& engine, const ScanPort& port, int units)
        : m_steps(steps)
        , m_stats(stats)
        , m_engine(engine)
        , m_port(port)
        , m_units(units)
    {
    }
    ~ScanTell()
    {
        m_steps.Done(m_units - m_done); // what a find or a failure left untried
        if (m_stats)
            m_stats->Add(m_port.device, m_engine.stats());
    }
    void Trying(std::optional<kv31::LineSettings> line = std::nullopt) { m_steps.Trying(m_port, line); }
    void Tried(int n = 1)
    {
        m_done += n;
        m_steps.Done(n);
    }

private:
    ScanSteps& m_steps;
    StatsBook* m_stats;
    const kv31::Engine& m_engine;
    const ScanPort& m_port;
    int m_units, m_done = 0;
};

// A gateway: one connection, its stations one after another; no rates or framings (the
// gateway's serial side has its own).
PortScan ScanGateway(const Options& o, const ScanPort& port, const std::atomic<bool>& interrupted, ScanSteps& steps, StatsBook* stats)
{
    PortScan result;
    kv31::Link link = kv31::GatewayLink(*port.gateway, o.connectTimeoutMs, &interrupted);
    kv31::Engine engine(*link.transport, *link.framer);
    engine.interrupt = &interrupted;
    ScanTell tell(steps, stats, engine, port, 1);
    tell.Trying();
    std::string error;
    if (!link.transport->Open(error)) {
        if (!interrupted)
            result.problem = error;
        return result;
    }
    kv31::ExchangeOptions x;
    x.responseTimeoutMs = o.timeoutMs > 0 ? o.timeoutMs : kGatewayScanTimeoutMs;
    x.byteTimeoutMs = o.byteTimeoutMs;
    // A silent station costs one timeout: the next request goes to another station, whose
    // reply a late one cannot be taken for (another station, or another transaction).
    x.settleAfterSilence = false;
    const Ask ask = [&](std::uint8_t station, const kv31::Request& request, int retries) {
        kv31::ExchangeOptions xr = x;
        // A late reply of the station asked before may meet this request (the engine lets it
        // pass): the request is asked once more then, so the station is not missed for it. A
        // silent station is not asked again.
        xr.retries = std::max(retries, 1);
        xr.retryAfterSilence = retries > 0;
        kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(station, request), kv31::JudgeReply, xr);
        // A gateway that closed the connection (idle, or after a fault) is connected again once.
        if (r.outcome == kv31::Outcome::PortError && !interrupted) {
            std::string again;
            if (link.transport->Open(again))
                r = engine.Exchange(kv31::FrameOf(station, request), kv31::JudgeReply, xr);
            else
                r.detail = again;
        }
        return r;
    };
    AskStations(Stations(o), Found{port, {}, 0, std::nullopt}, o.retries, ask, interrupted, result);
    return result;
}

// The steps of one port's search, for the progress line: a gateway is one, a serial port each
// rate and framing.
int ScanUnits(const Options& o, const ScanPort& port)
{
    return port.gateway ? 1 : static_cast<int>(o.rates.size() * Framings(o).size());
}

PortScan Scan(const Options& o, const ScanPort& port, const std::atomic<bool>& interrupted, ScanSteps& steps, StatsBook* stats)
{
    if (port.gateway)
        return ScanGateway(o, port, interrupted, steps, stats);
    PortScan result;
    kv31::SerialTransport transport(port.device, {});
    kv31::RtuFramer framer;
    kv31::Engine engine(transport, framer);
    engine.interrupt = &interrupted;
    const std::vector<int> stations = Stations(o);
    const auto framings = Framings(o);
    ScanTell tell(steps, stats, engine, port, ScanUnits(o, port));

    for (int rate : o.rates) {
        for (std::size_t f = 0; f < framings.size(); ++f) {
            const auto [parity, stopBits] = framings[f];
            if (interrupted)
                return result;
            const kv31::LineSettings line{rate, parity, stopBits};
            tell.Trying(line);
            transport.SetLine(*kv31::PortLineOf(line)); // the framings have 1 or 2 stop bits
            std::string error;
            if (!transport.Open(error)) {
                if (transport.RefusedSettings()) {
                    tell.Tried(static_cast<int>(framings.size() - f));
                    break; // the PC's port does not take this rate
                }
                result.problem = error;
                return result;
            }
            kv31::ExchangeOptions x;
            // The probe's reply is 15 bytes: wait for both ways and a margin.
            x.responseTimeoutMs = o.timeoutMs > 0 ? o.timeoutMs : 60 + static_cast<int>(kv31::LineTimeMs(rate, 8 + 15));
            x.byteTimeoutMs = o.byteTimeoutMs;
            x.retries = 0;
            // The next probe goes out at other settings or to another station, where a late
            // reply can only garble or name its own station: no need to wait it out.
            x.settleAfterSilence = false;
            const Ask ask = [&](std::uint8_t station, const kv31::Request& request, int retries) {
                kv31::ExchangeOptions xr = x;
                xr.retries = retries;
                return engine.Exchange(kv31::FrameOf(station, request), kv31::JudgeReply, xr);
            };
            AskStations(stations, Found{port, line, 0, std::nullopt}, o.retries, ask, interrupted, result);
            transport.Close();
            tell.Tried();
            if (!result.found.empty() || !result.problem.empty())
                return result;
        }
    }
    return result;
}

// The numbered ports whose device is there. Of the platform's numbering only the ports the
// system has are taken (a PC has device nodes for serial ports it does not have); those that
// KV31_PORTS names are taken as named.
std::vector<std::pair<int, std::string>> PresentPorts(const PortMap& map)
{
    std::set<std::string> system;
    for (const SerialPortInfo& port : ListSerialPorts())
        system.insert(port.device);
    std::vector<std::pair<int, std::string>> present;
    for (int n = 1; n <= 100; ++n) {
        const std::string d = map.DeviceOf(n);
        if (d.empty() || IsGatewayText(d) || !FileAccess::System().exists(d))
            continue;
#ifndef _WIN32
        if (!map.Names(n) && system.count(ResolveDevicePath(d)) == 0)
            continue;
#endif
        present.emplace_back(n, d);
    }
    return present;
}

// The ports a scan searches: those of --port (gateways and serial ports mixed), or every
// numbered port whose device is there.
std::vector<ScanPort> PortsToScan(const Options& o)
{
    const PortMap map = PortMap::FromEnvironment();
    std::vector<ScanPort> ports;
    if (o.port.empty()) {
        for (const auto& [n, d] : PresentPorts(map))
            ports.push_back({n, d, std::nullopt, std::to_string(n)});
        return ports;
    }
    for (std::string_view piece : Split(o.port, ",")) {
        if (piece.empty())
            throw UsageError{"--port: an empty name in the list \"" + o.port + "\""};
        const std::string item(piece);
        const PortChoice choice = ChoosePort(item);
        if (choice.gateway)
            ports.push_back({std::nullopt, choice.device, choice.gateway, item});
        else if (choice.number)
            ports.push_back({choice.number, choice.device, std::nullopt, item});
        else
            ports.push_back({NumberOf(map, item), item, std::nullopt, item});
    }
    return ports;
}

// The steps of a search of these ports.
int ScanTotal(const Options& o, const std::vector<ScanPort>& ports)
{
    int units = 0;
    for (const ScanPort& port : ports)
        units += ScanUnits(o, port);
    return units;
}

// Every port searched at once, one thread a port; each has its own transport and engine.
std::vector<PortScan> ScanAll(const Options& o, const std::atomic<bool>& interrupted, StatsBook* stats, const std::vector<ScanPort>& ports,
                              const ScanTold& told)
{
    std::vector<PortScan> results(ports.size());
    ScanSteps steps(ScanTotal(o, ports), told);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([&, i] { results[i] = Scan(o, ports[i], interrupted, steps, stats); });
    for (std::thread& t : threads)
        t.join();
    return results;
}

// The progress line's text of a step: "DEVICE 9600 N1", or a gateway's address.
std::string ProgressText(const ScanProgress& p)
{
    if (p.port.empty())
        return "";
    std::string what;
    if (p.line)
        what = std::to_string(p.line->rate) + " " + "NOE"[kv31::CodeOf(p.line->parity)] + std::string(kv31::NameOf(p.line->stopBits));
    return p.device + " " + what;
}

Json FoundJson(const Found& f)
{
    // A gateway has no line settings of its own.
    const bool gateway = f.port.gateway.has_value();
    return Json{{"port", f.port.number ? Json(*f.port.number) : Json(nullptr)},
                {"device", f.port.device},
                {"baud", gateway ? Json(nullptr) : Json(f.line.rate)},
                {"parity", gateway ? Json(nullptr) : Json(std::string(kv31::NameOf(f.line.parity)))},
                {"stop", gateway ? Json(nullptr) : Json(*kv31::StopBitCount(f.line.stopBits))},
                {"station", f.station},
                {"id", f.id ? Json(*f.id) : Json(nullptr)}};
}

std::string FoundText(const Found& f)
{
    const std::string id = f.id ? std::to_string(*f.id) : "?";
    if (f.port.gateway)
        return f.port.device + "  station " + std::to_string(f.station) + "  id " + id;
    return (f.port.number ? "COM" + std::to_string(*f.port.number) + "  " : std::string()) + f.port.device + "  " + std::to_string(f.line.rate) + ' '
         + std::string(kv31::NameOf(f.line.parity)) + ' ' + std::to_string(*kv31::StopBitCount(f.line.stopBits)) + "  station "
         + std::to_string(f.station) + "  id " + id;
}

// Where a scan that found nothing searched, and how to search further: "no module found on
// COM1 (/dev/ttyUSB0) at 9600 19200 baud, 8N1 8E1, asking station 0 (...)".
void SayNothingFound(Context& c, const std::vector<ScanPort>& ports, const std::vector<PortScan>& results)
{
    const char* nameMore = "name a port with --port DEVICE (several: --port /dev/ttyUSB0,/dev/ttyUSB1), or give it a number in "
                           "KV31_PORTS (KV31_PORTS=5=/dev/ttyUSB0 kv31ctl scan)";
    if (ports.empty()) {
        c.err << "kv31ctl: no port to search: the system shows no serial port, and KV31_PORTS names none that is there; " << nameMore << '\n';
        return;
    }
    std::string searched;
    bool serial = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!results[i].problem.empty())
            continue; // reported above
        serial = serial || !ports[i].gateway;
        searched += (searched.empty() ? "" : ", ")
                  + (ports[i].number && !ports[i].gateway ? "COM" + std::to_string(*ports[i].number) + " (" + ports[i].device + ")" : ports[i].device);
    }
    if (searched.empty()) {
        c.err << "kv31ctl: no module found: no port could be searched (see above)\n";
        return;
    }
    std::string settings;
    if (serial) {
        settings = " at";
        for (int rate : c.o.rates)
            settings += " " + std::to_string(rate);
        settings += " baud,";
        for (const auto& [parity, stop] : Framings(c.o)) {
            const std::string text = kv31::ShortText({9600, parity, stop});
            settings += " " + text.substr(text.find(' ') + 1);
        }
    }
    const std::vector<int> stations = Stations(c.o);
    const std::string asked = stations.size() == 1 && stations[0] == 0
                                ? "station 0 (every module answers it)"
                                : "stations " + std::to_string(stations.front()) + "-" + std::to_string(stations.back());
    c.err << "kv31ctl: no module found on " << searched << settings << ", asking " << asked << '\n';
    const bool narrowed = c.o.rates != DefaultScanRates() || c.o.parityGiven || c.o.stopGiven;
    c.err << "kv31ctl: to search other ports, " << nameMore
          << (narrowed && serial ? "; without --rates, --parity and --stop every rate and framing is tried" : "") << '\n';
}

} // namespace

Json PortsJson()
{
    Json json = Json::array();
    for (const auto& [n, device] : PresentPorts(PortMap::FromEnvironment())) {
        const PortCheck check = kv31::SerialTransport::Check(device);
        Json entry{{"port", n}, {"device", device}, {"state", StateWord(check.state)}, {"description", PortDescription(device)}};
        if (!check.group.empty())
            entry["group"] = check.group;
        json.push_back(entry);
    }
    return json;
}

Json PortsJson(const std::vector<NamedPort>& named)
{
    Json json = PortsJson();
    for (const NamedPort& given : named) {
        // Plain names: the lambda below may not capture a structured binding (clang 14).
        const std::string& name = given.name;
        const bool evenMissing = given.evenMissing;
        if (name.empty() || IsGatewayText(name))
            continue;
        PortChoice choice;
        try {
            choice = ChoosePort(name);
        } catch (const UsageError&) {
            continue;
        }
        if (choice.gateway || choice.device.empty())
            continue;
        const Json port = choice.number ? Json(*choice.number) : Json(name);
        const bool listed = std::any_of(json.begin(), json.end(), [&](const Json& e) {
            return e["port"] == port || (!choice.number && e.value("device", "") == name);
        });
        if (listed)
            continue;
        const PortCheck check = kv31::SerialTransport::Check(choice.device);
        if (check.state == PortState::Missing && !evenMissing)
            continue;
        Json entry{{"port", port}, {"device", choice.device}, {"state", StateWord(check.state)}, {"description", PortDescription(choice.device)}, {"named", true}};
        if (!check.group.empty())
            entry["group"] = check.group;
        json.push_back(entry);
    }
    return json;
}

Json PortsAndRatesJson(const std::vector<NamedPort>& named)
{
    return Json{{"ports", PortsJson(named)}, {"rates", SettableRates()}};
}

int CmdPorts(Context& c)
{
    if (c.o.json) {
        WriteJson(c.out, PortsJson());
        return kOk;
    }
    for (const auto& [n, device] : PresentPorts(PortMap::FromEnvironment()))
        c.out << "COM" << std::left << std::setw(4) << n << std::setw(28) << device << StateText(kv31::SerialTransport::Check(device)) << '\n';
    return kOk;
}

// What a search found, and why a port could not be searched.
static ScanResult Collect(const std::vector<ScanPort>& ports, const std::vector<PortScan>& results)
{
    ScanResult r;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!results[i].problem.empty())
            r.problems.push_back((ports[i].number ? "COM" + std::to_string(*ports[i].number) + ": " : std::string()) + results[i].problem);
        for (const Found& f : results[i].found)
            r.found.push_back(FoundJson(f));
    }
    return r;
}

ScanResult ScanModules(const Options& o, const std::atomic<bool>& interrupted, StatsBook* stats, const ScanTold& told)
{
    const std::vector<ScanPort> ports = PortsToScan(o);
    return Collect(ports, ScanAll(o, interrupted, stats, ports, told));
}

Json ScanProgressJson(const ScanProgress& p)
{
    Json step{{"done", p.done}, {"total", p.total}};
    if (p.port.empty())
        return step;
    step["port"] = p.port;
    step["device"] = p.device;
    if (p.gateway)
        step["gateway"] = *p.gateway;
    if (p.line) {
        step["baud"] = p.line->rate;
        step["parity"] = std::string(kv31::NameOf(p.line->parity));
        step["stop"] = *kv31::StopBitCount(p.line->stopBits);
    }
    return step;
}

int CmdScan(Context& c)
{
    const std::vector<ScanPort> ports = PortsToScan(c.o);
    std::vector<PortScan> results;
    {
        Progress progress(c.err, ScanTotal(c.o, ports));
        results = ScanAll(c.o, c.interrupted, c.stats, ports, [&](const ScanProgress& p) { progress.At(p.done, ProgressText(p)); });
    }
    const ScanResult r = Collect(ports, results);
    // Each module as the search went through the ports.
    if (!c.o.json && !c.interrupted)
        for (const PortScan& result : results)
            for (const Found& f : result.found)
                c.out << FoundText(f) << '\n';
    if (c.interrupted)
        return kInterrupted;
    for (const std::string& problem : r.problems)
        c.err << "kv31ctl: " << problem << '\n';
    if (c.o.json)
        WriteJson(c.out, r.found);
    if (!r.found.empty())
        return kOk;
    SayNothingFound(c, ports, results);
    return r.problems.empty() ? kNoReply : kPortError;
}

} // namespace ctl
