// Watching the line: the trend, the bus monitor, the traffic kept, the event stream and the
// counters for Prometheus.
#include "answers.h"
#include "metrics.h"
#include "routes.h"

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
    return plan;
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
