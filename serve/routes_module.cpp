// The module's routes: its names, reading and writing values, dump and apply.
#include "answers.h"
#include "routes.h"

#include "settings_file.h"

namespace serve {

namespace {

// The writes' report as set --json and apply --json give it, with the status of its end.
web::Response ReportAnswer(LineService& line, const ctl::WriteReport& r, const std::vector<std::string>& skipped, bool restartAsked)
{
    line.Told(r.code);
    return JsonReply(ctl::ReportJson(r, skipped, restartAsked), r.code == ctl::kOk ? 200 : StatusOf(r.code));
}

// The writes of POST /api/values' body, each value checked; nothing with why.
std::optional<std::vector<ctl::Write>> WritesOfBody(const Json& body, std::string& why)
{
    std::vector<ctl::Write> writes;
    for (const auto& [name, value] : body.items()) {
        const ctl::Parameter* p = ctl::FindParameter(name);
        if (!p) {
            why = "unknown name " + Quoted(name) + " (kv31ctl names lists them); nothing was sent";
            return std::nullopt;
        }
        const auto text = ctl::ScalarText(value, false);
        std::string error;
        const auto v = text ? ctl::ParseValue(*p, *text, error) : std::nullopt;
        if (!v) {
            why = (text ? error : name + ": give a number or text") + "; nothing was sent";
            return std::nullopt;
        }
        writes.push_back({p, *v});
    }
    return writes;
}

} // namespace

void GetNames(LineService&, const web::Request&, const web::Respond& respond)
{
    respond(JsonReply(ctl::NamesJson()));
}

// GET /api/values?name=id&name=baud[&unit=V]: get --json's object.
void GetValues(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::vector<const ctl::Parameter*> params;
    for (const std::string& name : request.QueryAll("name")) {
        const ctl::Parameter* p = ctl::FindParameter(name);
        if (!p)
            return respond(web::Response::Error(400, "unknown name " + Quoted(name) + " (kv31ctl names lists them); nothing was sent"));
        params.push_back(p);
    }
    if (params.empty())
        return respond(web::Response::Error(400, "give one or more names: /api/values?name=id&name=baud"));
    const auto unit = UnitOf(request, line.View().unit);
    if (!unit)
        return respond(web::Response::Error(400, "unit: raw, V or mA"));
    OnLine(line, respond, [&line, params, unit = *unit, respond](ctl::Session& s) {
        const ctl::ValuesRead r = ctl::ReadValues(s, params, unit);
        line.Told(r.code);
        if (r.code != ctl::kOk)
            return respond(JsonReply(Json{{"error", r.why}, {"values", r.json}}, r.code == ctl::kException ? 400 : 503));
        line.Publish("values", r.json);
        respond(JsonReply(r.json));
    });
}

// POST /api/values {"output1": "5V", ...}: as set --json; every value checked before anything
// is sent.
void SetValues(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::string refused;
    const auto body = BodyObject(request, refused);
    if (!body || body->empty())
        return respond(web::Response::Error(400, refused + "give a JSON object of names and values: {\"output1\": \"5V\"}; nothing was sent"));
    std::string why;
    const auto writes = WritesOfBody(*body, why);
    if (!writes)
        return respond(web::Response::Error(400, why));
    OnLine(line, respond, [&line, writes = *writes, respond](ctl::Session& s) {
        respond(ReportAnswer(line, ctl::WriteEach(s, writes, false, nullptr, line.Options().unit), {}, false));
    });
}

// GET /api/dump[?unit=V]: dump --json's document.
void Dump(LineService& line, const web::Request& request, const web::Respond& respond)
{
    const auto unit = UnitOf(request, line.View().unit);
    if (!unit)
        return respond(web::Response::Error(400, "unit: raw, V or mA"));
    OnLine(line, respond, [&line, unit = *unit, respond](ctl::Session& s) {
        const ctl::ValuesRead r = ctl::DumpValues(s, unit);
        line.Told(r.code);
        if (r.code == ctl::kPortError || r.code == ctl::kNoReply || r.code == ctl::kInterrupted)
            return respond(JsonReply(Json{{"error", r.why}, {"values", r.json}}, 503));
        respond(JsonReply(r.json));
    });
}

// POST /api/apply[?restart=1] with the file's text: apply --json's report; the whole file
// checked before anything is sent.
void Apply(LineService& line, const web::Request& request, const web::Respond& respond)
{
    std::vector<std::string> skipped;
    std::vector<ctl::Write> writes;
    try {
        writes = ctl::WritesOf(ctl::ParseSettingsText(request.body, "the file"), "the file", skipped);
    } catch (const ctl::UsageError& e) {
        return respond(web::Response::Error(400, e.what + "; nothing was sent"));
    }
    if (writes.empty())
        return respond(web::Response::Error(400, "the file sets nothing that can be written; nothing was sent"));
    ctl::LineSettingsLast(writes);
    const bool restart = request.Query("restart").value_or("") == "1";
    OnLine(line, respond, [&line, writes, skipped, restart, respond](ctl::Session& s) {
        const kv31::ModuleKeys keys = line.Keys();
        respond(ReportAnswer(line, ctl::WriteEach(s, writes, true, restart ? &keys : nullptr, line.Options().unit), skipped, restart));
    });
}

} // namespace serve
