// Watching the line: the trend, the bus monitor, the traffic kept, the event stream and the
// counters for Prometheus.
#include "answers.h"
#include "metrics.h"
#include "routes.h"

#include <algorithm>

namespace serve {

namespace {

// The trend a POST /api/trend body asks for; nothing with why.
std::optional<TrendPlan> TrendOf(const Json& body, ctl::Unit unit, std::string& why)
{
    TrendPlan plan;
    const Json names = body.value("names", Json());
    if (!names.is_array() || names.empty()) {
        why = "names: give an array of names";
        return std::nullopt;
    }
    for (const Json& n : names) {
        const ctl::Parameter* p = n.is_string() ? ctl::FindParameter(n.get<std::string>()) : nullptr;
        if (!p) {
            why = "names: unknown name " + (n.is_string() ? Quoted(n.get<std::string>()) : std::string("(not a string)"))
                + " (kv31ctl names lists them); nothing was sent";
            return std::nullopt;
        }
        plan.names.push_back(p);
    }
    const Json interval = body.value("interval_ms", Json(1000));
    if (!interval.is_number_integer() || interval.get<long>() < 50 || interval.get<long>() > 60000) {
        why = "interval_ms: 50..60000";
        return std::nullopt;
    }
    plan.intervalMs = interval.get<int>();
    plan.unit = unit;
    if (body.contains("unit")) {
        const auto u = body["unit"].is_string() ? ctl::ParseUnit(body["unit"].get<std::string>()) : std::nullopt;
        if (!u) {
            why = "unit: raw, V or mA";
            return std::nullopt;
        }
        plan.unit = *u;
    }
    // Each value's own unit, as the page shows it: {"output1": "V", "output2": "mA"}.
    if (body.contains("units")) {
        const Json& units = body["units"];
        if (!units.is_object()) {
            why = "units: an object of names and units: {\"output1\": \"V\"}";
            return std::nullopt;
        }
        for (const auto& item : units.items()) {
            const std::string& name = item.key();
            if (!ctl::FindParameter(name) || std::find_if(plan.names.begin(), plan.names.end(), [&](const ctl::Parameter* p) { return p->name == name; }) == plan.names.end()) {
                why = "units: " + Quoted(name) + " is not one of the names";
                return std::nullopt;
            }
        }
        for (const ctl::Parameter* p : plan.names) {
            ctl::Unit own = plan.unit;
            if (units.contains(p->name)) {
                const Json& u = units[p->name];
                const auto parsed = u.is_string() ? ctl::ParseUnit(u.get<std::string>()) : std::nullopt;
                if (!parsed) {
                    why = "units: " + p->name + ": raw, V or mA";
                    return std::nullopt;
                }
                own = *parsed;
            }
            plan.units.push_back(own);
        }
    }
    return plan;
}

// The plan as GET /api/trend gives it: names, interval and each output's unit.
Json PlanJson(const std::optional<TrendPlan>& plan)
{
    if (!plan)
        return nullptr;
    Json names = Json::array();
    Json units = Json::object();
    for (std::size_t i = 0; i < plan->names.size(); ++i) {
        names.push_back(plan->names[i]->name);
        // Only outputs are read in a unit chosen; the others have their own.
        if (plan->names[i]->kind == ctl::Kind::Output)
            units[plan->names[i]->name] = UnitWord(plan->UnitAt(i));
    }
    return Json{{"names", names}, {"interval_ms", plan->intervalMs}, {"unit", UnitWord(plan->unit)}, {"units", units}};
}

} // namespace

// POST /api/trend {"names", "interval_ms", "unit"}: readings as events at the interval.
void StartTrend(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body)
        return respond(web::Response::Error(400, refused + "a JSON object: {\"names\": [...], \"interval_ms\": 1000}"));
    std::string why;
    auto plan = TrendOf(*body, line.View().unit, why);
    if (!plan)
        return respond(web::Response::Error(400, why));
    line.SetTrend(std::move(plan));
    respond(JsonReply(StateJson(line.View())));
}

void StopTrend(LineService& line, const web::Request&, const web::Respond& respond)
{
    line.SetTrend(std::nullopt);
    respond(JsonReply(StateJson(line.View())));
}

// GET /api/trend: the plan, the readings kept (so a reload or another tab draws what was read
// before it opened) and the recording.
void GetTrend(LineService& line, const web::Request&, const web::Respond& respond)
{
    // {"trend", "recording", "segments"}: the readings written straight as text.
    web::Response r;
    r.body = "{\"trend\":" + ctl::JsonText(PlanJson(line.View().trend), true) + ",\"recording\":" + ctl::JsonText(line.Recording(), true)
             + ",\"segments\":";
    line.AppendTrendHistory(r.body);
    r.body += '}';
    respond(std::move(r));
}

// DELETE /api/trend/history: the readings kept are forgotten; the trend goes on.
void ClearTrend(LineService& line, const web::Request&, const web::Respond& respond)
{
    line.ClearTrendHistory();
    respond(JsonReply(Json{{"ok", true}}));
}

// POST /api/trend/record {"on": true|false}: the trend's readings written to a CSV file in
// --record-dir (the file's name is the server's choice), or no longer.
void RecordTrend(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body || !body->contains("on") || !(*body)["on"].is_boolean())
        return respond(web::Response::Error(400, refused + "give {\"on\": true} or {\"on\": false}"));
    if (!(*body)["on"].get<bool>()) {
        line.StopRecording();
        return respond(JsonReply(line.Recording()));
    }
    if (line.Options().recordDir.empty())
        return respond(web::Response::Error(409, "recording needs a directory: start kv31ctl serve with --record-dir DIR"));
    // On the worker: the module's ID, which names the file, is read on the line.
    OnWorker(line, respond, [&line, respond] {
        std::string why;
        if (!line.StartRecording(why))
            return respond(web::Response::Error(409, why));
        respond(JsonReply(line.Recording()));
    });
}

// POST /api/listen {"on": true|false}: the bus monitor on the line's port (its session closed
// meanwhile, so nothing is sent), its records as `monitor` events.
void Listen(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body || !body->contains("on") || !(*body)["on"].is_boolean())
        return respond(web::Response::Error(400, refused + "give {\"on\": true} or {\"on\": false}"));
    OnWorker(line, respond, [&line, on = (*body)["on"].get<bool>(), respond] {
        std::string why;
        if (line.Listen(on, why) != ctl::kOk && on)
            return respond(web::Response::Error(503, why));
        respond(JsonReply(StateJson(line.View())));
    });
}

// GET /api/traffic: the frames kept.
void GetTraffic(LineService& line, const web::Request&, const web::Respond& respond)
{
    // {"frames": [...]}, the frames' texts as they are kept.
    web::Response r;
    r.body = R"({"frames":[)";
    bool first = true;
    for (const std::string& f : line.Traffic()) {
        if (!first)
            r.body += ',';
        first = false;
        r.body += f;
    }
    r.body += "]}";
    respond(std::move(r));
}

// GET /api/events: the Server-Sent Events stream the server feeds from the hub.
void Events(LineService&, const web::Request&, const web::Respond& respond)
{
    web::Response r;
    r.eventStream = true;
    respond(std::move(r));
}

// GET /metrics: the counters, the state and the trend's latest values for Prometheus.
void Metrics(LineService& line, const web::Request&, const web::Respond& respond)
{
    web::Response r;
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.body = MetricsText(line.View());
    respond(std::move(r));
}

} // namespace serve
