// Reading and writing the module's values by name: get, set, restart, reset, dump, apply,
// watch and names.
#include "command.h"
#include "numbers.h"
#include "progress.h"
#include "session.h"
#include "settings_file.h"
#include "values.h"
#include "wall_clock.h"
#include "writes.h"

#include "text.h"
#include "value_labels.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>

namespace ctl {

namespace {

// The NAMEs after the command (names of the map or registers by address), all known before the
// port is opened.
std::vector<Parameter> NamedParameters(const Options& o)
{
    std::vector<Parameter> params;
    for (std::size_t i = 1; i < o.words.size(); ++i)
        params.push_back(Operand(o.words[i], false));
    return params;
}

constexpr const char* kAtRestartMark = " (takes effect at the module's restart)";

// Values that wait for a restart and were written without one: a note on stderr each, saying
// what the module runs at until then; for --json, each such name with true.
Json RestartNotes(Context& c, const Session& s, const std::vector<Write>& writes, const WriteReport& r)
{
    Json pending = Json::object();
    for (const Write& w : writes) {
        if (!w.p->atRestart || std::find(r.written.begin(), r.written.end(), w.p->name) == r.written.end())
            continue;
        const std::optional<std::uint16_t> inForce = s.InForce(*w.p);
        if (r.restarted || (inForce && *inForce == w.value))
            continue;
        pending[w.p->name] = true;
        c.err << "kv31ctl: " << w.p->name << ": set to " << FormatValue(*w.p, w.value, c.o.unit) << "; "
              << (inForce ? "the module keeps " + FormatValue(*w.p, *inForce, c.o.unit) + " until its restart"
                          : std::string("it takes effect at the module's restart"))
              << " (kv31ctl restart)\n";
    }
    return pending;
}

// WriteEach, saying what was written and what was not on stderr and (with --json) on stdout.
int WriteAll(Context& c, Session& s, const std::vector<Write>& writes, bool verify, const std::vector<std::string>& skipped,
             const kv31::ModuleKeys* restartKeys)
{
    const WriteReport r = WriteEach(s, writes, verify, restartKeys, c.o.unit, SayWritten(c.o, c.err, verify));
    if (r.code == kVerify)
        c.err << "kv31ctl: " << r.failed << ": " << r.why << '\n';
    const Json pending = RestartNotes(c, s, writes, r);
    if (r.code != kOk && (r.written.size() + r.notWritten.size()) > 1) {
        auto list = [](const std::vector<std::string>& names) {
            std::string all;
            for (const std::string& name : names)
                all += (all.empty() ? "" : " ") + name;
            return all.empty() ? std::string("none") : all;
        };
        c.err << "kv31ctl: stopped at " << r.failed << "; written: " << list(r.written) << "; not written: " << list(r.notWritten) << '\n';
    }
    if (c.o.json) {
        Json report = ReportJson(r, skipped, restartKeys != nullptr);
        if (!pending.empty())
            report["restart_pending"] = pending;
        WriteJson(c.out, report);
    }
    return r.code;
}

// A watched value in JSON: a number wherever it is one, an output in volts or milliamperes as
// its number too, with its unit (if it has one) put in `units` under its name.
Json WatchedValue(const Parameter& p, std::uint16_t raw, Unit unit, Json& units)
{
    if (p.kind == Kind::Output && unit != Unit::Raw) {
        const std::string text = FormatValue(p, raw, unit);
        const std::string symbol = unit == Unit::Volt ? "V" : "mA";
        units[p.name] = symbol;
        return ParseDecimal(text.substr(0, text.size() - symbol.size())).value_or(0);
    }
    Json value = JsonValue(p, raw, unit);
    if (value.is_number() && !p.unit.empty())
        units[p.name] = p.unit;
    return value;
}

// "set output1 5 V": a unit typed apart from its number. Looked for before the pairs are
// counted, since the word it adds shifts them.
void RefuseUnitApart(const std::vector<std::string>& words)
{
    for (std::size_t i = 1; i + 2 < words.size(); i += 2) {
        const Parameter* p = FindParameter(words[i]);
        const std::string& next = words[i + 2];
        if (!p || FindParameter(next))
            return;
        const bool word = (next[0] >= 'a' && next[0] <= 'z') || (next[0] >= 'A' && next[0] <= 'Z');
        const std::string joined = words[i + 1] + next;
        std::string error;
        if (word && ParseValue(*p, joined, error))
            throw UsageError{p->name + ": \"" + words[i + 1] + " " + next + "\": write " + joined + ", without a space; nothing was sent"};
    }
}

} // namespace

NextStart ReadNextStart(Session& s)
{
    NextStart next;
    std::uint16_t values[4] = {};
    const char* names[4] = {"station", "baud", "parity", "stop"};
    for (int i = 0; i < 4; ++i) {
        const Parameter& p = *FindParameter(names[i]);
        const kv31::ExchangeResult r = s.Exchange(kv31::Request{p.readFunction, p.reg, 1, {}});
        if (r.outcome == kv31::Outcome::Exception)
            return next;
        if (!r.ok()) {
            next.code = s.Report("restart", r);
            return next;
        }
        values[i] = kv31::ReplyValue(r.reply, 0);
    }
    next.station = values[0];
    next.line = kv31::LineOfModuleCodes(values[1], values[2], values[3]);
    return next;
}

// "the module now answers at station 5, 19200 baud, 8E1: ..." when that is not where it was
// asked; empty otherwise.
std::string NowAnswersText(const Session& s, const NextStart& next)
{
    if (!next.station || !next.line)
        return {};
    const SessionSettings& was = s.Settings();
    const bool gateway = s.ThroughGateway();
    const bool lineMoved = *next.line != was.line;
    if (*next.station == was.station && (gateway || !lineMoved))
        return {};
    const std::string station = std::to_string(*next.station);
    std::string text = "the module now answers at station " + station + ", " + LineText(*next.line) + ": ";
    if (gateway)
        return text + "give --station " + station
             + (lineMoved ? ", with the gateway's serial side set to " + LineText(*next.line) : std::string());
    const std::optional<int> stop = kv31::StopBitCount(next.line->stopBits);
    return text + "give --station " + station + " --baud " + std::to_string(next.line->rate) + " --parity "
         + std::string(kv31::NameOf(next.line->parity)) + " --stop " + (stop ? std::to_string(*stop) : std::string(kv31::NameOf(next.line->stopBits)));
}

ValuesRead ReadValues(Session& s, const std::vector<const Parameter*>& params, Unit unit,
                      const std::function<void(const Parameter&, std::uint16_t)>& each, bool stopWhenSilent)
{
    ValuesRead r;
    Json pending = Json::object();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Parameter* p = params[i];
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
            if (e == kNoReply && stopWhenSilent) {
                r.code = e;
                r.why = p->name + ": " + why;
                for (std::size_t j = i + 1; j < params.size(); ++j)
                    r.notAsked.push_back(params[j]->name);
                break;
            }
            continue;
        }
        r.json[p->name] = JsonValue(*p, v, unit);
        // A setting read back before the restart that brings it into force: the register holds
        // the new value while the module still answers at the old one.
        if (const std::optional<std::uint16_t> inForce = s.InForce(*p); inForce && *inForce != v)
            pending[p->name] = true;
        if (each)
            each(*p, v);
    }
    if (!pending.empty())
        r.json["restart_pending"] = pending;
    return r;
}

int CmdGet(Context& c)
{
    const std::vector<Parameter> params = NamedParameters(c.o);
    Session s(c);
    if (int e = s.Open())
        return e;
    std::vector<const Parameter*> named;
    for (const Parameter& p : params)
        named.push_back(&p);
    const ValuesRead r = ReadValues(s, named, c.o.unit, [&](const Parameter& p, std::uint16_t v) {
        if (c.o.json)
            return;
        const std::optional<std::uint16_t> inForce = s.InForce(p);
        const std::string shown = FormatValue(p, v, c.o.unit) + (inForce && *inForce != v ? kAtRestartMark : "");
        if (params.size() == 1)
            c.out << shown << '\n';
        else
            c.out << p.name << ' ' << shown << '\n';
    });
    if (r.code == kPortError || r.code == kInterrupted)
        return r.code;
    if (c.o.json)
        WriteJson(c.out, r.json);
    return r.code;
}

int CmdSet(Context& c)
{
    RefuseUnitApart(c.o.words);
    if (c.o.words.size() % 2 == 0)
        throw UsageError{"set needs NAME VALUE pairs"};
    std::vector<Parameter> params;
    for (std::size_t i = 1; i + 1 < c.o.words.size(); i += 2)
        params.push_back(Operand(c.o.words[i], true));
    std::vector<Write> writes;
    for (std::size_t i = 0; i < params.size(); ++i) {
        std::string error;
        const auto v = ParseValue(params[i], c.o.words[2 * i + 2], error);
        if (!v)
            throw UsageError{error};
        writes.push_back({&params[i], *v});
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
    // A write to station 0 has no reply to read anything from.
    const NextStart next = s.Settings().station == kv31::kBroadcastStation ? NextStart{} : ReadNextStart(s);
    if (next.code != kOk)
        return next.code;
    const int code = s.Write("restart", kv31::kRegRestart, keys.restart);
    if (const std::string moved = NowAnswersText(s, next); code == kOk && !moved.empty())
        c.err << "kv31ctl: " << moved << '\n';
    return code;
}

int CmdReset(Context& c)
{
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    Session s(c);
    if (int e = s.Open())
        return e;
    const int code = s.Write("reset", kv31::kRegReset, keys.reset);
    if (code == kException && s.Last().exceptionCode == 3)
        c.err << "kv31ctl: the module takes a reset only within 2 s of its start, and only with its own key (--reset-key, "
                 "Module/ResetKey): restart it (kv31ctl restart, or switch it off and on) and run reset at once\n";
    return code;
}

ValuesRead DumpValues(Session& s, Unit unit, const std::function<void(const Parameter&)>& asking,
                      const std::function<bool(const Parameter&, int code, std::uint16_t)>& read)
{
    ValuesRead r;
    for (const Parameter& p : Parameters()) {
        if (asking)
            asking(p);
        std::uint16_t v = 0;
        std::string why;
        const int e = s.Read(p, v, &why);
        if (read && !read(p, e, v)) {
            r.code = kOutput;
            return r;
        }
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
            return static_cast<bool>(c.out); // the reader has gone or the disk is full: no point asking the rest
        });
    if (r.code == kPortError || r.code == kNoReply || r.code == kInterrupted || r.code == kOutput)
        return r.code;
    if (c.o.json)
        WriteJson(c.out, r.json);
    return r.code;
}

int CmdApply(Context& c)
{
    const std::string& path = c.o.words[1];
    std::vector<std::string> skipped;
    std::vector<Write> writes = WritesOf(ReadSettingsFile(path), SourceName(path), skipped);
    // NAME VALUE pairs after the file: each replaces the file's value of its name, or is added
    // when the file has none. One file serves modules that differ in a value or two.
    for (const Write& given : Overrides(c.o.words)) {
        const auto same = std::find_if(writes.begin(), writes.end(), [&](const Write& w) { return w.p == given.p; });
        if (same != writes.end())
            same->value = given.value;
        else
            writes.push_back(given);
    }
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
    const std::vector<Parameter> params = NamedParameters(c.o);
    Session s(c);
    if (int e = s.Open())
        return e;
    // A port that goes away (an adapter pulled out, a gateway that drops the connection) is
    // waited for unless --no-reconnect: the lines go on with empty fields meanwhile.
    const bool reconnect = !c.o.noReconnect;
    s.QuietWhenLost(reconnect);
    LostPort lost;
    if (!c.o.json) {
        c.out << "time,time_ms";
        for (const Parameter& p : params)
            c.out << ',' << p.name;
        c.out << std::endl;
        if (!c.out)
            return kOutput;
    }
    const auto start = Clock::now();
    auto next = start;
    bool anyGood = false;
    // --count counts readings: the lines of a gap (the port lost) are not among them.
    long readings = 0;
    auto more = [&] { return c.o.count < 0 || readings < c.o.count; };
    while (more() && !c.interrupted) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const std::string wall = UtcTimestamp(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        std::ostringstream row;
        row << wall << ',' << ms;
        Json json{{"time", wall}, {"time_ms", static_cast<std::int64_t>(ms)}};
        Json units = Json::object();
        bool gap = false;
        for (const Parameter& p : params) {
            std::uint16_t v = 0;
            std::string why;
            int e = kPortError;
            if (!lost.IsLost()) {
                e = s.Read(p, v, &why);
                if (e == kPortError && reconnect && s.Lost() && lost.Begin())
                    SayLost(c.err, s.PortName(), LostReason(s.PortName(), s.Last().detail));
            }
            gap = gap || lost.IsLost();
            if (!lost.IsLost() && (e == kPortError || e == kInterrupted))
                return e;
            // A failed reading leaves its field empty (null in JSON); why is on stderr.
            row << ',' << (e == kOk ? FormatValue(p, v, c.o.unit) : "");
            json[p.name] = e == kOk ? WatchedValue(p, v, c.o.unit, units) : Json(nullptr);
            anyGood = anyGood || e == kOk;
        }
        json["units"] = units;
        if (c.o.json)
            WriteJson(c.out, json, true);
        else
            c.out << row.str() << '\n';
        c.out.flush();
        if (!c.out)
            return kOutput; // the reader has gone (a closed pipe) or the disk is full
        if (!gap)
            ++readings;
        next += std::chrono::milliseconds(c.o.intervalMs);
        while (!c.interrupted && more()) {
            const bool back = lost.TryBack([&] { return s.Reopen() == kOk; });
            if (back)
                SayBack(c.err, s.PortName());
            if (back && Clock::now() > next)
                next = Clock::now(); // the next reading at once, then in step again
            if (Clock::now() >= next)
                break;
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
        }
        // While lost, a try that took longer than the interval (a gateway that does not answer
        // the connect) is not made up for with a burst of empty lines.
        if (lost.IsLost() && Clock::now() > next)
            next = Clock::now();
    }
    if (!anyGood) {
        c.err << "kv31ctl: watch ended without one good reading\n";
        return kNoReply;
    }
    return kOk;
}

namespace {

// The facts of one name as names lists them, one cell a column.
struct NameFacts {
    std::string address, function, access, writes, unit, range;
};

NameFacts FactsOf(const Parameter& p)
{
    return {Hex4(p.reg),
            p.readFunction == kv31::fn::kReadInput ? "04 input" : "03 holding",
            p.writable ? "read/write" : "read-only",
            !p.writable ? "-" : p.atRestart ? "at restart" : "at once",
            p.unit.empty() ? "-" : p.unit,
            RangeText(p)};
}

// Characters as a terminal shows them: UTF-8's continuation bytes take no column (the ° of °C).
std::size_t Columns(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

} // namespace

Json NamesJson()
{
    Json all = Json::array();
    for (const Parameter& p : Parameters()) {
        const NameFacts f = FactsOf(p);
        Json entry{{"name", p.name},           {"address", p.reg},       {"function", p.readFunction},
                   {"register", p.readFunction == kv31::fn::kReadInput ? "input" : "holding"},
                   {"access", f.access},       {"writable", p.writable}, {"at_restart", p.atRestart},
                   {"unit", p.unit},           {"range", f.range},       {"help", p.help}};
        if (!p.choices.empty()) {
            Json choices = Json::array();
            for (std::size_t i = 0; i < p.choices.size() && i < p.codes.size(); ++i)
                choices.push_back(Json{{"name", p.choices[i]}, {"value", p.codes[i]}});
            entry["choices"] = choices;
        }
        // The numbers it is typed as, by the unit it is read in (`--unit`, `?unit=`).
        Json ranges = Json::object();
        for (const kv31::ShownRange& r : kv31::ShownRanges(p))
            ranges[std::string(kv31::UnitKey(r.unit))] = Json{{"min", r.min}, {"max", r.max}, {"scale", r.scale}, {"unit", r.suffix}};
        if (!ranges.empty())
            entry["ranges"] = ranges;
        // How a person sees it: its group, its place there, its label and help.
        if (const kv31::ValueLabel* l = kv31::LabelOf(p)) {
            entry["group"] = Json{{"id", l->group->id},
                                  {"order", l->group->order},
                                  {"folded", l->group->folded},
                                  {"title", Json{{"en", l->group->title.en}, {"zh", l->group->title.zh}}}};
            entry["order"] = l->order;
            entry["texts"] = Json{{"en", Json{{"label", l->label.en}, {"help", l->help.en}}},
                                  {"zh", Json{{"label", l->label.zh}, {"help", l->help.zh}}}};
        }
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
    // A table, its columns as wide as their longest cell; the values a name takes last, as
    // a choice's list is long.
    using Row = std::array<std::string, 8>;
    std::vector<Row> rows = {{"NAME", "ADDRESS", "FUNCTION", "ACCESS", "WRITE", "UNIT", "DESCRIPTION", "VALUES"}};
    for (const Parameter& p : Parameters()) {
        const NameFacts f = FactsOf(p);
        rows.push_back({p.name, f.address, f.function, f.access, f.writes, f.unit, p.help, f.range});
    }
    std::array<std::size_t, 8> width{};
    for (const Row& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], Columns(row[i]));
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i)
            line += row[i] + std::string(width[i] - Columns(row[i]) + 2, ' ');
        c.out << line << row.back() << '\n';
    }
    return kOk;
}

} // namespace ctl
