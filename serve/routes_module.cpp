// The module's routes: its names, reading and writing values, dump and apply.
#include "answers.h"
#include "routes.h"

#include "settings_file.h"

#include <algorithm>
#include <memory>

namespace serve {

namespace {

// A name of a request: one of the map, or a register by address (reg:ADDR, in:ADDR; for a
// write only reg:). Nothing with why (and "nothing was sent") for any other word.
std::optional<ctl::Parameter> NameOfRequest(const std::string& name, bool toWrite, std::string& why)
{
    if (const ctl::Parameter* p = ctl::FindParameter(name))
        return *p;
    std::string error;
    if (auto raw = ctl::RawRegister(name, error)) {
        if (toWrite && !raw->writable) {
            why = name + " is an input register, read only; nothing was sent";
            return std::nullopt;
        }
        return raw;
    }
    why = (error.empty() ? "unknown name " + Quoted(name) + " (kv31ctl names lists them; reg:ADDR and in:ADDR name registers by address)" : error)
        + "; nothing was sent";
    return std::nullopt;
}

// The writes' report as set --json and apply --json give it, with the status of its end.
web::Response ReportAnswer(LineService& line, const ctl::WriteReport& r, const std::vector<std::string>& skipped, bool restartAsked)
{
    line.Told(r.code);
    return JsonReply(ctl::ReportJson(r, skipped, restartAsked), r.code == ctl::kOk ? 200 : StatusOf(r.code));
}

// The writes of POST /api/values' body, each value checked; nothing with why. Registers by
// address (reg:ADDR) are kept in `owned`.
std::optional<std::vector<ctl::Write>> WritesOfBody(const Json& body, std::vector<ctl::Parameter>& owned, std::string& why)
{
    owned.reserve(body.size());
    std::vector<ctl::Write> writes;
    for (const auto& [name, value] : body.items()) {
        const auto found = NameOfRequest(name, true, why);
        if (!found)
            return std::nullopt;
        const ctl::Parameter* p = ctl::FindParameter(name);
        if (!p) {
            owned.push_back(*found);
            p = &owned.back();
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

// What applying a file would change: each value the file sets beside the module's present one.
struct ApplyPreview {
    Json json;
    int code = ctl::kOk;
    std::string why;
};

// Reads each value the writes set and sorts them: `changes` (name, module, file, at_restart),
// `unchanged` (names), and with `keepLine` the station and line settings the file would change
// in `kept` (name, module, file) instead. Stops at the first read that fails.
ApplyPreview PreviewApply(ctl::Session& s, const std::vector<ctl::Write>& writes, bool keepLine, ctl::Unit unit)
{
    ApplyPreview r;
    Json changes = Json::array(), unchanged = Json::array(), kept = Json::array();
    for (const ctl::Write& w : writes) {
        std::uint16_t now = 0;
        std::string why;
        if (const int e = s.Read(*w.p, now, &why); e != ctl::kOk) {
            r.code = e;
            r.why = w.p->name + ": " + why + "; nothing was written";
            return r;
        }
        if (now == w.value) {
            unchanged.push_back(w.p->name);
            continue;
        }
        Json entry{{"name", w.p->name}, {"module", ctl::JsonValue(*w.p, now, unit)}, {"file", ctl::JsonValue(*w.p, w.value, unit)}};
        if (keepLine && w.p->atRestart) {
            kept.push_back(entry);
            continue;
        }
        entry["at_restart"] = w.p->atRestart;
        changes.push_back(entry);
    }
    r.json = Json{{"changes", changes}, {"unchanged", unchanged}, {"kept", kept}};
    return r;
}

// The values written that wait for the module's restart: each with true (as apply --json
// gives them), those the module does not run at yet.
Json RestartPending(const ctl::Session& s, const std::vector<ctl::Write>& writes, const ctl::WriteReport& r)
{
    Json pending = Json::object();
    if (r.restarted)
        return pending;
    for (const ctl::Write& w : writes) {
        if (!w.p->atRestart || std::find(r.written.begin(), r.written.end(), w.p->name) == r.written.end())
            continue;
        const std::optional<std::uint16_t> inForce = s.InForce(*w.p);
        if (!inForce || *inForce != w.value)
            pending[w.p->name] = true;
    }
    return pending;
}

} // namespace

void GetNames(LineService&, const web::Request&, const web::Respond& respond)
{
    respond(JsonReply(ctl::NamesJson()));
}

// GET /api/values?name=id&name=reg:0x0100[&unit=V]: get --json's object.
void GetValues(LineService& line, const web::Request& request, const web::Respond& respond)
{
    // Held by the job: a register by address is no entry of the map.
    auto owned = std::make_shared<std::vector<ctl::Parameter>>();
    for (const std::string& name : request.QueryAll("name")) {
        std::string why;
        const auto p = NameOfRequest(name, false, why);
        if (!p)
            return respond(web::Response::Error(400, why));
        owned->push_back(*p);
    }
    std::vector<const ctl::Parameter*> params;
    for (const ctl::Parameter& p : *owned)
        params.push_back(&p);
    if (params.empty())
        return respond(web::Response::Error(400, "give one or more names: /api/values?name=id&name=baud"));
    const auto unit = UnitOf(request, line.View().unit);
    if (!unit)
        return respond(web::Response::Error(400, "unit: raw, V or mA"));
    OnLine(line, respond, [&line, owned, params, unit = *unit, respond](ctl::Session& s) {
        // The first read without a reply ends it: a silent module is told after one timeout,
        // not after one for each name.
        const ctl::ValuesRead r = ctl::ReadValues(s, params, unit, {}, true);
        line.Told(r.code);
        if (r.code != ctl::kOk) {
            Json answer{{"error", r.why}, {"values", r.json}};
            if (!r.notAsked.empty())
                answer["not_asked"] = r.notAsked;
            return respond(JsonReply(answer, r.code == ctl::kException ? 400 : 503));
        }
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
    auto owned = std::make_shared<std::vector<ctl::Parameter>>();
    const auto writes = WritesOfBody(*body, *owned, why);
    if (!writes)
        return respond(web::Response::Error(400, why));
    OnLine(line, respond, [&line, owned, writes = *writes, respond](ctl::Session& s) {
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

// POST /api/apply[?restart=1][&line=keep][&preview=1][&unit=V] with the file's text: apply
// --json's report (with restart_pending: the values written that wait for the module's
// restart); the whole file checked before anything is sent. line=keep leaves the target's
// station and line settings as they are (a file from another module would otherwise give this
// one its station). preview=1 sends no write: it reads what the file sets and answers what
// would change.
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
    const std::string lineChoice = request.Query("line").value_or("file");
    if (lineChoice != "file" && lineChoice != "keep")
        return respond(web::Response::Error(400, "line: keep (the module's station and line settings stay) or file; nothing was sent"));
    const auto unit = UnitOf(request, line.Options().unit);
    if (!unit)
        return respond(web::Response::Error(400, "unit: raw, V or mA; nothing was sent"));
    ctl::LineSettingsLast(writes);
    if (request.Query("preview").value_or("") == "1")
        return OnLine(line, respond, [&line, writes, keep = lineChoice == "keep", unit = *unit, respond](ctl::Session& s) {
            const ApplyPreview preview = PreviewApply(s, writes, keep, unit);
            line.Told(preview.code);
            if (preview.code != ctl::kOk)
                return respond(JsonReply(Json{{"error", preview.why}}, StatusOf(preview.code)));
            respond(JsonReply(preview.json));
        });
    std::vector<std::string> kept;
    if (lineChoice == "keep") {
        for (const ctl::Write& w : writes)
            if (w.p->atRestart)
                kept.push_back(w.p->name);
        std::erase_if(writes, [](const ctl::Write& w) { return w.p->atRestart; });
    }
    if (writes.empty())
        return respond(web::Response::Error(400, "the file sets nothing but the station and line settings, which are kept; nothing was sent"));
    const bool restart = request.Query("restart").value_or("") == "1";
    OnLine(line, respond, [&line, writes, skipped, kept, restart, unit = *unit, respond](ctl::Session& s) {
        const kv31::ModuleKeys keys = line.Keys();
        const ctl::WriteReport r = ctl::WriteEach(s, writes, true, restart ? &keys : nullptr, unit);
        line.Told(r.code);
        Json report = ctl::ReportJson(r, skipped, restart);
        if (const Json pending = RestartPending(s, writes, r); !pending.empty())
            report["restart_pending"] = pending;
        if (!kept.empty())
            report["kept"] = kept;
        respond(JsonReply(report, r.code == ctl::kOk ? 200 : StatusOf(r.code)));
    });
}

} // namespace serve
