// The ports and the modules on them: ports and scan.
#include "command.h"
#include "session.h"

#include "port_access.h"
#include "qt_sio.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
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
    case PortState::Busy: return "busy (another program holds it)";
    case PortState::NoPermission: return PermissionHintEn(check);
    case PortState::Missing: return "missing";
    default: return kv31::PortErrorText(check.device, SIO_OPENFAIL);
    }
}

// A port to scan: its number where the port map gives the device one, and its device.
struct ScanPort {
    std::optional<int> number;
    std::string device;
};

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
    int rate, parity, stopBits, station;
    std::optional<std::uint16_t> id;
};

struct PortScan {
    std::vector<Found> found;
    std::string problem; // why the port could not be searched
};

// The module's framings, likeliest first, narrowed by --parity and --stop.
std::vector<std::pair<int, int>> Framings(const Options& o)
{
    static const std::pair<int, int> all[] = {{0, 1}, {0, 2}, {2, 1}, {1, 1}, {2, 2}, {1, 2}};
    std::vector<std::pair<int, int>> out;
    for (const auto& [parity, stop] : all)
        if ((!o.parityGiven || parity == o.line.parity) && (!o.stopGiven || stop == o.line.stopBits))
            out.emplace_back(parity, stop);
    return out;
}

PortScan Scan(const Options& o, const ScanPort& port, const std::atomic<bool>& interrupted)
{
    PortScan result;
    QtSio sio(PortMap::Only({{1, port.device}}));
    kv31::SerialTransport transport(sio, 1, port.device, {});
    kv31::RtuFramer framer;
    kv31::Engine engine(transport, framer);
    engine.interrupt = &interrupted;
    std::vector<int> stations;
    if (o.stationTo >= o.stationFrom && o.stationFrom > 0)
        for (int st = o.stationFrom; st <= o.stationTo; ++st)
            stations.push_back(st);
    else
        stations.push_back(0); // as the tool's own search: every module answers station 0

    for (int rate : o.rates) {
        for (const auto& [parity, stopBits] : Framings(o)) {
            if (interrupted)
                return result;
            transport.SetLine({rate, parity, stopBits});
            std::string error;
            if (!transport.Open(error)) {
                if (transport.LastOpenResult() == SIO_BADPARM)
                    break; // the PC cannot use this rate
                result.problem = error;
                return result;
            }
            kv31::ExchangeOptions x;
            // The probe's reply is 15 bytes: wait for both ways and a margin.
            x.responseTimeoutMs = o.timeoutMs > 0 ? o.timeoutMs : 60 + (8 + 15) * 11 * 1000 / rate;
            x.byteTimeoutMs = o.byteTimeoutMs;
            x.retries = 0;
            // The next probe goes out at other settings or to another station, where a late
            // reply can only garble or name its own station: no need to wait it out.
            x.settleAfterSilence = false;
            for (int asked : stations) {
                int station = asked;
                if (asked == 0) {
                    // The tool's own probe; then the station register says who answered.
                    if (!engine.Exchange(0, kv31::DetectProbe(), x).ok())
                        continue;
                    kv31::ExchangeOptions again = x;
                    again.retries = o.retries;
                    const kv31::ExchangeResult who = engine.Exchange(0, kv31::ReadHolding(kv31::kRegStationAddress), again);
                    if (!who.ok())
                        continue;
                    station = kv31::ReplyValue(who.reply, 0);
                } else if (!engine.Exchange(static_cast<std::uint8_t>(asked), kv31::ReadHolding(kv31::kRegStationAddress), x).ok()) {
                    continue;
                }
                Found f{port, rate, parity, stopBits, station, std::nullopt};
                kv31::ExchangeOptions idx = x;
                idx.retries = o.retries;
                const kv31::ExchangeResult id = engine.Exchange(static_cast<std::uint8_t>(station), kv31::ReadHolding(kv31::kRegId), idx);
                if (id.ok())
                    f.id = kv31::ReplyValue(id.reply, 0);
                result.found.push_back(f);
            }
            transport.Close();
            if (!result.found.empty())
                return result;
        }
    }
    return result;
}

} // namespace

int CmdPorts(Context& c)
{
    const PortMap map = PortMap::FromEnvironment();
    QtSio sio(map);
    QJsonArray json;
    for (int n = 1; n <= 100; ++n) {
        const std::string device = map.DeviceOf(n);
        if (device.empty() || !FileAccess::System().exists(device))
            continue;
        PortCheck check{PortState::Opens, device, {}};
        if (sio.sio_open(n) == SIO_OK)
            sio.sio_close(n);
        else
            check = ClassifyOpenFailure(device);
        if (c.o.json) {
            QJsonObject entry{{"port", n}, {"device", QString::fromStdString(device)}, {"state", StateWord(check.state)}};
            if (!check.group.empty())
                entry["group"] = QString::fromStdString(check.group);
            json.append(entry);
        } else {
            c.out << "COM" << std::left << std::setw(4) << n << std::setw(28) << device << StateText(check) << '\n';
        }
    }
    if (c.o.json)
        WriteJson(c.out, json);
    return kOk;
}

int CmdScan(Context& c)
{
    const PortMap map = PortMap::FromEnvironment();
    std::vector<ScanPort> ports;
    if (!c.o.port.empty()) {
        for (const std::string& item : Split(c.o.port, ',')) {
            if (std::all_of(item.begin(), item.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
                const int n = static_cast<int>(Number("--port", item, 1, 100));
                ports.push_back({n, map.DeviceOf(n)});
            } else {
                ports.push_back({NumberOf(map, item), item});
            }
        }
        if (ports.empty())
            throw UsageError{"--port: give the ports to scan"};
    } else {
        for (int n = 1; n <= 100; ++n)
            if (const std::string d = map.DeviceOf(n); !d.empty() && FileAccess::System().exists(d))
                ports.push_back({n, d});
    }
    std::vector<PortScan> results(ports.size());
    // One thread a port; each has its own port library, transport and engine.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([&, i] { results[i] = Scan(c.o, ports[i], c.interrupted); });
    for (std::thread& t : threads)
        t.join();
    if (c.interrupted)
        return kInterrupted;

    QJsonArray json;
    int count = 0;
    bool portProblem = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!results[i].problem.empty()) {
            portProblem = true;
            c.err << "kv31ctl: " << (ports[i].number ? "COM" + std::to_string(*ports[i].number) + ": " : std::string()) << results[i].problem
                  << '\n';
        }
        for (const Found& f : results[i].found) {
            ++count;
            const std::string parity(kv31::kParityNames[static_cast<std::size_t>(f.parity)]);
            if (c.o.json) {
                json.append(QJsonObject{{"port", f.port.number ? QJsonValue(*f.port.number) : QJsonValue()},
                                        {"device", QString::fromStdString(f.port.device)},
                                        {"baud", f.rate},
                                        {"parity", QString::fromStdString(parity)},
                                        {"stop", f.stopBits},
                                        {"station", f.station},
                                        {"id", f.id ? QJsonValue(*f.id) : QJsonValue()}});
            } else {
                c.out << (f.port.number ? "COM" + std::to_string(*f.port.number) + "  " : std::string()) << f.port.device << "  " << f.rate << ' '
                      << parity << ' ' << f.stopBits << "  station " << f.station << "  id " << (f.id ? std::to_string(*f.id) : "?") << '\n';
            }
        }
    }
    if (c.o.json)
        WriteJson(c.out, json);
    if (count > 0)
        return kOk;
    c.err << "kv31ctl: no module found" << (portProblem ? " (and a port could not be opened: see above)" : "") << '\n';
    return portProblem ? kPortError : kNoReply;
}

} // namespace ctl
