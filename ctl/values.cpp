// Reading and writing the module's values by name: get, set, restart, reset, dump, apply,
// watch and names.
#include "command.h"
#include "progress.h"
#include "session.h"
#include "settings_file.h"
#include "values.h"
#include "writes.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>

namespace ctl {

namespace {

// The NAMEs after the command, all known before the port is opened.
std::vector<const Parameter*> NamedParameters(const Options& o)
{
    std::vector<const Parameter*> params;
    for (std::size_t i = 1; i < o.words.size(); ++i)
        params.push_back(&Need(o.words[i]));
    return params;
}

// WriteEach, saying what was written and what was not on stderr and (with --json) on stdout.
int WriteAll(Context& c, Session& s, const std::vector<Write>& writes, bool verify, const std::vector<std::string>& skipped,
             const kv31::ModuleKeys* restartKeys)
{
    const WriteReport r = WriteEach(c, s, writes, verify, restartKeys);
    if (r.code != kOk && (r.written.size() + r.notWritten.size()) > 1) {
        auto list = [](const std::vector<std::string>& names) {
            std::string all;
            for (const std::string& name : names)
                all += (all.empty() ? "" : " ") + name;
            return all.empty() ? std::string("none") : all;
        };
        c.err << "kv31ctl: stopped at " << r.failed << "; written: " << list(r.written) << "; not written: " << list(r.notWritten) << '\n';
    }
    if (c.o.json)
        WriteJson(c.out, ReportJson(r, skipped, restartKeys != nullptr));
    return r.code;
}

} // namespace

ValuesRead ReadValues(Session& s, const std::vector<const Parameter*>& params, Unit unit,
                      const std::function<void(const Parameter&, std::uint16_t)>& each)
{
    ValuesRead r;
    for (const Parameter* p : params) {
        std::uint16_t v = 0;
        std::string why;
        const int e = s.Read(*p, v, &why);
        if (e == kPortError || e == kInterrupted) {
            r.code = e;
            r.why = p->name + ": " + why;
            return r;
        }
        if (e != kOk) {
            if (r.code == kOk) {
                r.code = e;
                r.why = p->name + ": " + why;
            }
            r.json[p->name] = nullptr; // the reason is on stderr
            continue;
        }
        r.json[p->name] = JsonValue(*p, v, unit);
        if (each)
            each(*p, v);
    }
    return r;
}

int CmdGet(Context& c)
{
    const std::vector<const Parameter*> params = NamedParameters(c.o);
    Session s(c);
    if (int e = s.Open())
        return e;
    const ValuesRead r = ReadValues(s, params, c.o.unit, [&](const Parameter& p, std::uint16_t v) {
        if (c.o.json)
            return;
        if (params.size() == 1)
            c.out << FormatValue(p, v, c.o.unit) << '\n';
        else
            c.out << p.name << ' ' << FormatValue(p, v, c.o.unit) << '\n';
    });
    if (r.code == kPortError || r.code == kInterrupted)
        return r.code;
    if (c.o.json)
        WriteJson(c.out, r.json);
    return r.code;
}

int CmdSet(Context& c)
{
    if (c.o.words.size() % 2 == 0)
        throw UsageError{"set needs NAME VALUE pairs"};
    std::vector<Write> writes;
    for (std::size_t i = 1; i + 1 < c.o.words.size(); i += 2) {
        const Parameter& p = Need(c.o.words[i]);
        std::string error;
        const auto v = ParseValue(p, c.o.words[i + 1], error);
        if (!v)
            throw UsageError{error};
        writes.push_back({&p, *v});
    }
    Session s(c);
    if (int e = s.Open())
        return e;
    return WriteAll(c, s, writes, false, {}, nullptr);
}

int CmdRestart(Context& c)
{
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    Session s(c);
    if (int e = s.Open())
        return e;
    return s.Write("restart", kv31::kRegRestart, keys.restart);
}

int CmdReset(Context& c)
{
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    Session s(c);
    if (int e = s.Open())
        return e;
    return s.Write("reset", kv31::kRegReset, keys.reset);
}

ValuesRead DumpValues(Session& s, Unit unit, const std::function<void(const Parameter&)>& asking,
                      const std::function<void(const Parameter&, int code, std::uint16_t)>& read)
{
    ValuesRead r;
    for (const Parameter& p : Parameters()) {
        if (asking)
            asking(p);
        std::uint16_t v = 0;
        std::string why;
        const int e = s.Read(p, v, &why);
        if (read)
            read(p, e, v);
        if (e != kOk && r.code == kOk) {
            r.code = e;
            r.why = p.name + ": " + why;
        }
        if (e == kPortError || e == kNoReply || e == kInterrupted) {
            r.code = e; // the module is gone: no point asking the rest
            r.why = p.name + ": " + why;
            return r;
        }
        if (e == kOk)
            r.json[p.name] = JsonValue(p, v, unit);
    }
    return r;
}

int CmdDump(Context& c)
{
    Session s(c);
    if (int e = s.Open())
        return e;
    Progress progress(c.err, static_cast<int>(Parameters().size()));
    const ValuesRead r = DumpValues(
        s, c.o.unit, [&](const Parameter& p) { progress.Now(p.name); },
        [&](const Parameter& p, int e, std::uint16_t v) {
            progress.Done();
            if (e == kOk && !c.o.json)
                progress.Aside([&] { c.out << std::left << std::setw(16) << p.name << FormatValue(p, v, c.o.unit) << std::endl; });
        });
    if (r.code == kPortError || r.code == kNoReply || r.code == kInterrupted)
        return r.code;
    if (c.o.json)
        WriteJson(c.out, r.json);
    return r.code;
}

int CmdApply(Context& c)
{
    const std::string& path = c.o.words[1];
    std::vector<std::string> skipped;
    std::vector<Write> writes = WritesOf(ReadSettingsFile(path), path, skipped);
    if (!skipped.empty()) {
        std::string names;
        for (const std::string& n : skipped)
            names += (names.empty() ? "" : " ") + n;
        c.err << "kv31ctl: skipped, read only: " << names << '\n';
    }
    LineSettingsLast(writes);
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    Session s(c);
    if (int e = s.Open())
        return e;
    return WriteAll(c, s, writes, true, skipped, c.o.restart ? &keys : nullptr);
}

int CmdWatch(Context& c)
{
    using Clock = std::chrono::steady_clock;
    const std::vector<const Parameter*> params = NamedParameters(c.o);
    Session s(c);
    if (int e = s.Open())
        return e;
    if (!c.o.json) {
        c.out << "time_ms";
        for (const Parameter* p : params)
            c.out << ',' << p->name;
        c.out << std::endl;
        if (!c.out)
            return kOutput;
    }
    const auto start = Clock::now();
    auto next = start;
    bool anyGood = false;
    for (long line = 0; (c.o.count < 0 || line < c.o.count) && !c.interrupted; ++line) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::ostringstream row;
        row << ms;
        Json json{{"time_ms", static_cast<std::int64_t>(ms)}};
        for (const Parameter* p : params) {
            std::uint16_t v = 0;
            std::string why;
            const int e = s.Read(*p, v, &why);
            if (e == kPortError || e == kInterrupted)
                return e;
            // A failed reading leaves its field empty (null in JSON); why is on stderr.
            row << ',' << (e == kOk ? FormatValue(*p, v, c.o.unit) : "");
            json[p->name] = e == kOk ? JsonValue(*p, v, c.o.unit) : Json(nullptr);
            anyGood = anyGood || e == kOk;
        }
        if (c.o.json)
            WriteJson(c.out, json, true);
        else
            c.out << row.str() << '\n';
        c.out.flush();
        if (!c.out)
            return kOutput; // the reader has gone (a closed pipe) or the disk is full
        next += std::chrono::milliseconds(c.o.intervalMs);
        while (!c.interrupted && Clock::now() < next && (c.o.count < 0 || line + 1 < c.o.count))
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
    }
    if (!anyGood) {
        c.err << "kv31ctl: watch ended without one good reading\n";
        return kNoReply;
    }
    return kOk;
}

Json NamesJson()
{
    Json all = Json::array();
    for (const Parameter& p : Parameters()) {
        Json entry{{"name", p.name},
                   {"writable", p.writable},
                   {"help", p.help},
                   {"address", p.reg},
                   {"function", p.readFunction},
                   {"access", p.writable ? "read-write" : "read"},
                   {"at_restart", p.atRestart},
                   {"unit", p.unit}};
        // The range as a value is typed: decimals for values kept in tenths, counts for outputs.
        const bool tenths = p.kind == Kind::Tenths || p.kind == Kind::Reading;
        if (!p.choices.empty())
            entry["choices"] = p.choices;
        else if (tenths)
            entry["range"] = Json::array({p.min / 10.0, p.max / 10.0});
        else
            entry["range"] = Json::array({p.min, p.max});
        all.push_back(entry);
    }
    return all;
}

int CmdNames(Context& c)
{
    if (c.o.json) {
        WriteJson(c.out, NamesJson());
        return kOk;
    }
    for (const Parameter& p : Parameters())
        c.out << std::left << std::setw(16) << p.name << p.help << '\n';
    return kOk;
}

} // namespace ctl
