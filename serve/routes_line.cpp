// The line's routes: its state, the ports, connect and disconnect, the search for modules.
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

// POST /api/disconnect: the port closed and its lock released; the trend ends.
void Disconnect(LineService& line, const web::Request&, const web::Respond& respond)
{
    OnWorker(line, respond, [&line, respond] {
        std::string why;
        if (line.Disconnect(why) != ctl::kOk)
            return respond(web::Response::Error(503, why));
        respond(JsonReply(StateJson(line.View())));
    });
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

} // namespace serve
