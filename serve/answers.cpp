/*
 * Turns a LineView snapshot into the JSON documents that describe the line, and gives the routes
 * their shared answers: JSON replies, refusals and status codes for failed exchanges. Request
 * bodies go through the bounded reader before routes see them. OnLine and OnWorker queue jobs
 * through LineService: OnLine checks for a session before queueing and again on the worker,
 * because the session may close while the job waits.
 */
#include "answers.h"

#include "ports.h"

#include "json_reader.h"
#include "text.h"

namespace serve {

const char* UnitWord(ctl::Unit unit)
{
    switch (unit) {
    case ctl::Unit::Volt: return "V";
    case ctl::Unit::MilliAmp: return "mA";
    // Any unit other than Volt or MilliAmp falls to "raw".
    default: return "raw";
    }
}

Json CountersJson(const LineCounters& c)
{
    // Both stay null while the replyMs record has no reply time: Median and Largest return empty
    // then.
    Json reply{{"median", nullptr}, {"largest", nullptr}};
    if (const auto m = c.replyMs.Median())
        reply["median"] = *m;
    if (const auto l = c.replyMs.Largest())
        reply["largest"] = *l;
    return Json{{"requests", c.requests},     {"replies", c.replies},       {"timeouts", c.timeouts},
                {"crc_errors", c.crcErrors},  {"exceptions", c.exceptions}, {"mismatched", c.mismatched},
                {"retries", c.retries},       {"reconnects", c.reconnects}, {"reply_ms", reply}};
}

Json StateJson(const LineView& v)
{
    const ctl::SessionSettings& s = v.settings;
    Json state{{"version", KV31_VERSION}, {"open", v.session}};
    state["port"] = s.port.empty() ? Json(nullptr) : Json(s.port);
    state["device"] = nullptr;
    if (!s.port.empty()) {
        // ChoosePort throws UsageError for a port it cannot resolve; the device then stays null
        // and the document is still built.
        try {
            state["device"] = ctl::ChoosePort(s.port).device;
        } catch (const ctl::UsageError&) {
        }
    }
    state["baud"] = s.line.rate;
    state["parity"] = std::string(kv31::NameOf(s.line.parity));
    state["stop"] = s.line.stopBits == kv31::StopBits::Two ? 2 : 1;
    state["station"] = s.station;
    state["unit"] = UnitWord(v.unit);
    state["state"] = StateName(v.state);
    state["listening"] = v.state == LineState::Listening;
    state["other_master"] = v.otherMaster;
    state["reset_armed"] = v.resetArmed;
    if (!v.trend) {
        state["trend"] = nullptr;
    } else {
        Json names = Json::array();
        for (const ctl::Parameter* p : v.trend->names)
            names.push_back(p->name);
        state["trend"] = Json{{"names", names}, {"interval_ms", v.trend->intervalMs}, {"unit", UnitWord(v.trend->unit)}};
    }
    state["counters"] = CountersJson(v.counters);
    return state;
}

std::string Quoted(const std::string& text)
{
    return "\"" + Excerpt(text) + "\"";
}

web::Response JsonReply(const Json& value, int status)
{
    web::Response r;
    r.status = status;
    r.body = ctl::JsonText(value, true);
    return r;
}

web::Response Busy()
{
    return web::Response::Error(503, "too many requests wait for the line; try again");
}

int StatusOf(int code)
{
    // Only kException and kVerify give 400; every other code, kOk included, gives 503.
    return code == ctl::kException || code == ctl::kVerify ? 400 : 503;
}

std::optional<Json> BodyObject(const web::Request& request, std::string& why)
{
    // An empty body reads as an empty object, so a route whose fields are all optional takes a
    // request with no body.
    if (request.body.empty())
        return Json::object();
    web::JsonRead body = web::ParseJson(request.body);
    if (!body.ok()) {
        why = "the JSON body: " + body.error + "; ";
        return std::nullopt;
    }
    if (!body.value.is_object()) {
        why = "the JSON body is not an object; ";
        return std::nullopt;
    }
    return std::move(body.value);
}

std::optional<ctl::Unit> UnitOf(const web::Request& request, ctl::Unit otherwise)
{
    // A missing `unit` query falls back to `otherwise`; a present one is whatever ParseUnit makes
    // of it.
    if (const auto text = request.Query("unit"))
        return ctl::ParseUnit(*text);
    return otherwise;
}

void OnWorker(LineService& line, const web::Respond& respond, std::function<void()> job)
{
    if (!line.Submit(std::move(job)))
        respond(Busy());
}

void OnLine(LineService& line, const web::Respond& respond, std::function<void(ctl::Session&)> job)
{
    if (const auto why = line.WhyNoLine())
        return respond(web::Response::Error(503, *why));
    // `respond` and `job` are captured by value because the job runs after OnLine returns; `line`
    // is captured by reference, so the LineService must outlive every queued job.
    OnWorker(line, respond, [&line, respond, job = std::move(job)] {
        // Checked again on the worker: the session may have closed after the WhyNoLine check
        // above, and Session() completes a pending close first.
        ctl::Session* s = line.Session();
        if (!s) {
            respond(web::Response::Error(503, line.WhyNoLine().value_or("no port is open")));
            return;
        }
        job(*s);
    });
}

} // namespace serve
