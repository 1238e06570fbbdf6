/*
 * Turns names and values from the command line or a settings file into writes and sends them
 * through a Session. Need and Operand resolve names, and Operand also takes raw registers.
 * WritesOf and Overrides build Write lists whose Parameter pointers come from FindParameter, and
 * LineSettingsLast reorders them. WriteEach sends the writes in order and fills a WriteReport,
 * which ReportJson renders; SayWritten reports each write as it succeeds.
 */
#include "writes.h"

#include "session.h"

#include "app_settings.h"
#include "ini_settings.h"

#include <algorithm>

namespace ctl {

const Parameter& Need(const std::string& name)
{
    const Parameter* p = FindParameter(name);
    if (!p) {
        // An address typed where a name goes: what a user of a generic Modbus master tries.
        std::string error;
        // The parse is only a test of whether the word is a bare address; its result is dropped
        // and the error just points the user to the reg: form.
        if (RawRegister("reg:" + name, error))
            throw UsageError{"unknown name \"" + name + "\"; for a raw register use reg:" + name + " (kv31ctl names lists the names)"};
        throw UsageError{"unknown name \"" + name + "\" (kv31ctl names lists them)"};
    }
    return *p;
}

Parameter Operand(const std::string& word, bool toWrite)
{
    std::string error;
    std::optional<Parameter> raw = RawRegister(word, error);
    // An empty result with an error means the word had a register's form but not a valid one; an
    // empty error means it is no register word at all, so it is looked up as a name.
    if (!raw && !error.empty())
        throw UsageError{error};
    if (!raw)
        return Need(word);
    if (toWrite && !raw->writable)
        throw UsageError{raw->name + " is an input register: read only (write a holding register, reg:ADDR)"};
    return *raw;
}

kv31::ModuleKeys Keys(const Options& o, std::ostream& err)
{
    const IniSettingsReader settings(IniSettingsReader::PathFor(kv31::kSettingsName));
    kv31::ModuleKeys keys = KeysFromSettings(settings, err);
    // Keys given on the command line take precedence over those read from the settings file.
    if (o.restartKey)
        keys.restart = *o.restartKey;
    if (o.resetKey)
        keys.reset = *o.resetKey;
    return keys;
}

std::vector<Write> WritesOf(const std::vector<Setting>& settings, const std::string& path, std::vector<std::string>& skipped)
{
    std::vector<Write> writes;
    for (const Setting& setting : settings) {
        const Parameter* p = FindParameter(setting.name);
        if (!p)
            throw UsageError{path + ":" + std::to_string(setting.line) + ": unknown name \"" + Excerpt(setting.name) + "\" (kv31ctl names lists them)"};
        if (!p->writable) {
            // What dump gives includes readings and the ID: saving a module and setting up its
            // twin should be one command each.
            skipped.push_back(p->name);
            continue;
        }
        std::string error;
        const auto v = ParseValue(*p, setting.value, error);
        if (!v)
            throw UsageError{path + ":" + std::to_string(setting.line) + ": " + error};
        writes.push_back({p, *v});
    }
    return writes;
}

std::vector<Write> Overrides(const std::vector<std::string>& words)
{
    // Indices 0 and 1 hold the command and FILE, so pairs begin at 2 and an even size means every
    // name has a value: "apply f output1 4000" has four words and one pair.
    if (words.size() % 2 != 0)
        throw UsageError{"apply FILE NAME VALUE...: \"" + words.back() + "\" has no value; nothing was sent"};
    std::vector<Write> writes;
    for (std::size_t i = 2; i + 1 < words.size(); i += 2) {
        const Parameter& p = Need(words[i]);
        std::string error;
        const auto v = ParseValue(p, words[i + 1], error);
        if (!v)
            throw UsageError{error};
        // Pointers can be compared because Need returns a reference to the map's own entry, so one
        // name always yields the same address.
        if (std::any_of(writes.begin(), writes.end(), [&](const Write& w) { return w.p == &p; }))
            throw UsageError{p.name + " is given twice after the file; nothing was sent"};
        writes.push_back({&p, *v});
    }
    return writes;
}

void LineSettingsLast(std::vector<Write>& writes)
{
    // Stable, so the order inside each group holds: [baud, output1, station] with baud and station
    // taking effect at restart becomes [output1, baud, station].
    std::stable_partition(writes.begin(), writes.end(), [](const Write& w) { return !w.p->atRestart; });
}

Json ReportJson(const WriteReport& r, const std::vector<std::string>& skipped, bool restartAsked)
{
    Json report{{"written", Json(r.written)}, {"not_written", Json(r.notWritten)}, {"ok", r.code == kOk}};
    if (!skipped.empty())
        report["skipped"] = Json(skipped);
    if (restartAsked)
        report["restarted"] = r.restarted;
    if (r.code != kOk) {
        report["failed"] = r.failed;
        report["error"] = r.why;
    }
    return report;
}

WriteReport WriteEach(Session& s, const std::vector<Write>& writes, bool verify, const kv31::ModuleKeys* restartKeys, Unit unit,
                      const Written& written)
{
    WriteReport r;
    for (std::size_t i = 0; i < writes.size() && r.code == kOk; ++i) {
        const Write& w = writes[i];
        r.code = s.Write(w.p->name, w.p->reg, w.value, &r.why);
        if (r.code == kOk && verify) {
            std::uint16_t back = 0;
            r.code = s.Read(*w.p, back, &r.why);
            if (r.code == kOk && back != w.value) {
                r.why = "wrote " + FormatValue(*w.p, w.value, unit) + ", read back " + FormatValue(*w.p, back, unit);
                r.code = kVerify;
                // The kVerify code skips the success branch below and the notWritten entry, so
                // this name is listed once, as written.
                r.written.push_back(w.p->name); // it was written, only not as asked
            }
        }
        if (r.code == kOk) {
            r.written.push_back(w.p->name);
            if (written)
                written(w);
        } else {
            r.failed = w.p->name;
            if (r.code != kVerify)
                r.notWritten.push_back(w.p->name);
            // Every write after the failed one is reported as not written, since the loop ends
            // here.
            for (std::size_t j = i + 1; j < writes.size(); ++j)
                r.notWritten.push_back(writes[j].p->name);
        }
    }
    // The restart is only sent when every write succeeded, so a failed write leaves the module
    // running on its old settings.
    if (r.code == kOk && restartKeys) {
        r.code = s.Write("restart", kv31::kRegRestart, restartKeys->restart, &r.why);
        r.restarted = r.code == kOk;
        if (!r.restarted)
            r.failed = "restart";
    }
    return r;
}

Written SayWritten(const Options& o, std::ostream& err, bool verified)
{
    if (!o.verbose)
        return {};
    // The stream is captured by reference, so `err` must outlive the returned function; the unit
    // and `verified` are copied.
    return [&err, unit = o.unit, verified](const Write& w) {
        err << w.p->name << " = " << FormatValue(*w.p, w.value, unit) << (verified ? " (verified)" : "") << '\n';
    };
}

} // namespace ctl
