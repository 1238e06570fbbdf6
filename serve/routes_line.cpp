// The line's routes: its state, the ports, connect and disconnect, the search for modules, and
// the module's restart and reset, which the line follows to where the module then answers.
#include "answers.h"
#include "routes.h"

#include "options.h"
#include "settings_file.h"

#include <memory>

namespace serve {

namespace {

// The settings a connect's body names, over the line's present ones; nothing with why.
std::optional<ctl::SessionSettings> ConnectSettings(const Json& b, ctl::SessionSettings settings, std::string& why)
{
    if (!b.contains("port") || !b["port"].is_string()) {
        why = "give {\"port\": \"1\" or a device or a gateway address, ...}";
        return std::nullopt;
    }
    settings.port = b["port"].get<std::string>();
    if (b.contains("baud")) {
        if (!b["baud"].is_number_integer() || b["baud"].get<long>() < 1 || b["baud"].get<long>() > 4000000) {
            why = "baud: a rate such as 9600";
            return std::nullopt;
        }
        settings.line.rate = b["baud"].get<int>();
    }
    if (b.contains("parity")) {
        const auto p = b["parity"].is_string() ? kv31::ParseParity(b["parity"].get<std::string>()) : std::nullopt;
        if (!p) {
            why = "parity: none, odd or even";
            return std::nullopt;
        }
        settings.line.parity = *p;
    }
    if (b.contains("stop")) {
        const auto text = ctl::ScalarText(b["stop"], false);
        const auto s = text ? kv31::ParseStopBits(*text) : std::nullopt;
        if (!s) {
            why = "stop: 1 or 2";
            return std::nullopt;
        }
        settings.line.stopBits = *s;
    }
    if (b.contains("station")) {
        if (!b["station"].is_number_integer() || b["station"].get<long>() < kv31::kBroadcastStation || b["station"].get<long>() > kv31::kStationMax) {
            why = "station: " + std::to_string(kv31::kBroadcastStation) + ".." + std::to_string(kv31::kStationMax);
            return std::nullopt;
        }
        settings.station = b["station"].get<int>();
    }
    try {
        ctl::ChoosePort(settings.port);
    } catch (const ctl::UsageError& e) {
        why = e.what;
        return std::nullopt;
    }
    return settings;
}

// A search's options from its body: ports, rates, stations (as scan without them). Throws
// UsageError.
ctl::Options ScanOptions(const Json& body, ctl::Options o)
{
    o.json = true;
    o.port.clear();
    o.rates = ctl::DefaultScanRates();
    o.stationFrom = 0;
    o.stationTo = -1;
    if (body.contains("ports")) {
        const Json& ports = body["ports"];
        if (!ports.is_array())
            throw ctl::UsageError{"ports: an array of ports"};
        for (const Json& p : ports) {
            const auto text = ctl::ScalarText(p, false);
            if (!text)
                throw ctl::UsageError{"ports: each a port number, device or gateway address"};
            ctl::ChoosePort(*text);
            o.port += (o.port.empty() ? "" : ",") + *text;
        }
    }
    if (body.contains("rates")) {
        const Json& rates = body["rates"];
        if (!rates.is_array() || rates.empty())
            throw ctl::UsageError{"rates: an array of rates"};
        o.rates.clear();
        for (const Json& r : rates) {
            if (!r.is_number_integer() || r.get<long>() < 1 || r.get<long>() > 4000000)
                throw ctl::UsageError{"rates: each a rate such as 9600"};
            o.rates.push_back(r.get<int>());
        }
    }
    if (body.contains("stations")) {
        const auto text = ctl::ScalarText(body["stations"], false);
        const auto dash = text ? text->find('-') : std::string::npos;
        if (dash == std::string::npos)
            throw ctl::UsageError{"stations: a range A-B"};
        o.stationFrom = static_cast<int>(ctl::Number("stations", text->substr(0, dash), kv31::kStationMin, kv31::kStationMax));
        o.stationTo = static_cast<int>(ctl::Number("stations", text->substr(dash + 1), o.stationFrom, kv31::kStationMax));
    }
    return o;
}

} // namespace

void GetState(LineService& line, const web::Request&, const web::Respond& respond)
{
    respond(JsonReply(StateJson(line.View())));
}

// The system's ports, and those the user named (--port, the ones opened since serve started)
// where the system's list leaves them out, so that a port closed can be opened again from the
// list.
void GetPorts(LineService& line, const web::Request&, const web::Respond& respond)
{
    std::vector<ctl::NamedPort> named = {{line.Options().port, true}};
    for (const std::string& port : line.PortsOpened())
        named.push_back({port, false});
    respond(JsonReply(ctl::PortsAndRatesJson(named)));
}

// POST /api/connect {"port", "baud", "parity", "stop", "station"}: the line opened anew.
void Connect(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    std::string why = refused + "give {\"port\": \"1\" or a device or a gateway address, ...}";
    const auto settings = body ? ConnectSettings(*body, line.View().settings, why) : std::nullopt;
    if (!settings)
        return respond(web::Response::Error(400, why));
    OnWorker(line, respond, [&line, settings = *settings, respond] {
        std::string failed;
        if (const int e = line.Connect(settings, failed))
            return respond(web::Response::Error(e == ctl::kUsage ? 400 : 503, failed));
        respond(JsonReply(StateJson(line.View())));
    });
}

// POST /api/disconnect: the line closed at once, ahead of what waits for it (those requests
// are answered that no port is open); the port and its lock are let go by the worker as soon
// as the exchange on the line ends. The trend ends.
void Disconnect(LineService& line, const web::Request&, const web::Respond& respond)
{
    std::string why;
    if (line.Close(why) != ctl::kOk)
        return respond(web::Response::Error(503, why));
    // Answered once the port is free: the requests ahead of this job find no session and end
    // at once, so it waits at most for the exchange on the line.
    if (!line.Submit([&line, respond] {
            line.Session();
            respond(JsonReply(StateJson(line.View())));
        }))
        respond(JsonReply(StateJson(line.View())));
}

// POST /api/scan {"ports", "rates", "stations"}: 202 at once; progress and the end as `scan`
// events. The line's own port is given up while the search runs.
void Scan(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body)
        return respond(web::Response::Error(400, refused + "a JSON object: {\"ports\": [...], \"rates\": [...], \"stations\": \"1-254\"}"));
    std::shared_ptr<const ctl::Options> options;
    try {
        options = std::make_shared<const ctl::Options>(ScanOptions(*body, line.Options()));
    } catch (const ctl::UsageError& e) {
        return respond(web::Response::Error(400, e.what));
    }
    if (!line.Submit([&line, options] {
            Json end{{"end", true}};
            try {
                std::string why;
                const auto r = line.Scan(*options, [&line](const ctl::ScanProgress& p) { line.Publish("scan", ctl::ScanProgressJson(p)); }, why);
                end["found"] = r ? r->found : Json::array();
                if (r)
                    end["problems"] = r->problems;
                else
                    end["error"] = why;
            } catch (const ctl::UsageError& e) {
                end["found"] = Json::array();
                end["error"] = e.what;
            }
            line.Publish("scan", end);
        }))
        return respond(Busy());
    respond(JsonReply(Json{{"scanning", true}}, 202));
}

// POST /api/restart: restarts the module, its stored line settings read first; answered once
// the line has followed it: {"ok", "answers_at": {"station", "baud", "parity", "stop"}, "moved",
// "state": GET /api/state's document}.
void Restart(LineService& line, const web::Request&, const web::Respond& respond)
{
    OnLine(line, respond, [&line, respond](ctl::Session&) {
        std::string why;
        Whereabouts where;
        if (const int e = line.Restart(why, where))
            return respond(web::Response::Error(StatusOf(e), why));
        Json at{{"station", where.station}, {"baud", where.line.rate}, {"parity", std::string(kv31::NameOf(where.line.parity))},
                {"stop", where.line.stopBits == kv31::StopBits::Two ? 2 : 1}};
        Json answer{{"ok", true}, {"answers_at", at}, {"moved", where.moved}, {"state", StateJson(line.View())}};
        if (!where.text.empty())
            answer["text"] = where.text;
        respond(JsonReply(answer));
    });
}

// POST /api/reset: the reset key written once. With {"arm": true}: written again and again
// until the module takes it (within 2 s of its power-on), each attempt a `reset` event, the
// end one with "end"; DELETE /api/reset (or {"arm": false}) disarms it.
void Reset(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body || (body->contains("arm") && !(*body)["arm"].is_boolean()))
        return respond(web::Response::Error(400, refused + "give nothing, {\"arm\": true} or {\"arm\": false}; nothing was sent"));
    if (body->contains("arm")) {
        std::string why;
        if (line.ArmReset((*body)["arm"].get<bool>(), why) != ctl::kOk)
            return respond(web::Response::Error(503, why));
        return respond(JsonReply(StateJson(line.View()), (*body)["arm"].get<bool>() ? 202 : 200));
    }
    OnLine(line, respond, [&line, respond](ctl::Session& s) {
        std::string why;
        const int e = s.Write("reset", kv31::kRegReset, line.Keys().reset, &why);
        line.Told(e);
        if (e == ctl::kOk)
            return respond(JsonReply(Json{{"ok", true}}));
        if (e == ctl::kException && s.Last().exceptionCode == 3)
            why += ": the module takes a reset only within 2 s of its power-on; arm it ({\"arm\": true}) and switch the module off and on";
        respond(web::Response::Error(StatusOf(e), "reset: " + why));
    });
}

void CancelReset(LineService& line, const web::Request&, const web::Respond& respond)
{
    std::string why;
    line.ArmReset(false, why);
    respond(JsonReply(StateJson(line.View())));
}

} // namespace serve
