// Reading and writing the module's values by name: get, set, restart, reset, dump, apply,
// watch and names.
#include "command.h"
#include "session.h"
#include "settings_file.h"

#include "app_settings.h"
#include "product.h"
#include "settings_store.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>

namespace ctl {

namespace {

const Parameter& Need(const std::string& name)
{
    const Parameter* p = FindParameter(name);
    if (!p)
        throw UsageError{"unknown name \"" + name + "\" (kv31ctl names lists them)"};
    return *p;
}

// The NAMEs after the command, all known before the port is opened.
std::vector<const Parameter*> NamedParameters(const Options& o)
{
    std::vector<const Parameter*> params;
    for (std::size_t i = 1; i < o.words.size(); ++i)
        params.push_back(&Need(o.words[i]));
    return params;
}

kv31::ModuleKeys Keys(const Options& o, std::ostream& err)
{
    QtSettingsStore settings(kv31::kSettingsName);
    kv31::ModuleKeys keys = KeysFromSettings(settings, err);
    if (o.restartKey)
        keys.restart = *o.restartKey;
    if (o.resetKey)
        keys.reset = *o.resetKey;
    return keys;
}

struct Write {
    const Parameter* p;
    std::uint16_t value;
};

// Line settings and the station address take effect at the restart, and the module keeps
// answering as it is until then: they go last.
void LineSettingsLast(std::vector<Write>& writes)
{
    auto atRestart = [](const Write& w) {
        return w.p->reg == kv31::kRegParityCode || w.p->reg == kv31::kRegStopCode || w.p->reg == kv31::kRegBaudCode
            || w.p->reg == kv31::kRegStationAddress;
    };
    std::stable_partition(writes.begin(), writes.end(), [&](const Write& w) { return !atRestart(w); });
}

// Writes in order, each read back when `verify`; stops at the first failure and says what was
// written and what was not, on stderr and (with --json) on stdout.
int WriteAll(Context& c, Session& s, const std::vector<Write>& writes, bool verify, const std::vector<std::string>& skipped,
             const kv31::ModuleKeys* restartKeys)
{
    QJsonArray written, notWritten;
    int code = kOk;
    std::string failedName, why;
    for (std::size_t i = 0; i < writes.size() && code == kOk; ++i) {
        const Write& w = writes[i];
        code = s.Write(w.p->name, w.p->reg, w.value, &why);
        if (code == kOk && verify) {
            std::uint16_t back = 0;
            code = s.Read(*w.p, back, &why);
            if (code == kOk && back != w.value) {
                why = "wrote " + FormatValue(*w.p, w.value, c.o.unit) + ", read back " + FormatValue(*w.p, back, c.o.unit);
                c.err << "kv31ctl: " << w.p->name << ": " << why << '\n';
                code = kVerify;
                written.append(QString::fromStdString(w.p->name)); // it was written, only not as asked
            }
        }
        if (code == kOk) {
            written.append(QString::fromStdString(w.p->name));
            if (c.o.verbose)
                c.err << w.p->name << " = " << FormatValue(*w.p, w.value, c.o.unit) << (verify ? " (verified)" : "") << '\n';
        } else {
            failedName = w.p->name;
            if (code != kVerify)
                notWritten.append(QString::fromStdString(w.p->name));
            for (std::size_t j = i + 1; j < writes.size(); ++j)
                notWritten.append(QString::fromStdString(writes[j].p->name));
        }
    }
    bool restarted = false;
    if (code == kOk && restartKeys) {
        code = s.Write("restart", kv31::kRegRestart, restartKeys->restart, &why);
        restarted = code == kOk;
        if (!restarted)
            failedName = "restart";
    }
    if (code != kOk && (written.size() + notWritten.size()) > 1) {
        auto list = [](const QJsonArray& a) {
            std::string names;
            for (const QJsonValue& v : a)
                names += (names.empty() ? "" : " ") + v.toString().toStdString();
            return names.empty() ? std::string("none") : names;
        };
        c.err << "kv31ctl: stopped at " << failedName << "; written: " << list(written) << "; not written: " << list(notWritten) << '\n';
    }
    if (c.o.json) {
        QJsonObject report{{"written", written}, {"not_written", notWritten}, {"ok", code == kOk}};
        if (!skipped.empty()) {
            QJsonArray names;
            for (const std::string& name : skipped)
                names.append(QString::fromStdString(name));
            report["skipped"] = names;
        }
        if (restartKeys)
            report["restarted"] = restarted;
        if (code != kOk) {
            report["failed"] = QString::fromStdString(failedName);
            report["error"] = QString::fromStdString(why);
        }
        WriteJson(c.out, report);
    }
    return code;
}

} // namespace

int CmdGet(Context& c)
{
    const std::vector<const Parameter*> params = NamedParameters(c.o);
    Session s(c);
    if (int e = s.Open())
        return e;
    int worst = kOk;
    QJsonObject json;
    for (const Parameter* p : params) {
        std::uint16_t v = 0;
        const int e = s.Read(*p, v);
        if (e == kPortError || e == kInterrupted)
            return e;
        if (e != kOk) {
            worst = worst ? worst : e;
            json[QString::fromStdString(p->name)] = QJsonValue(); // null: the reason is on stderr
            continue;
        }
        if (c.o.json)
            json[QString::fromStdString(p->name)] = JsonValue(*p, v, c.o.unit);
        else if (params.size() == 1)
            c.out << FormatValue(*p, v, c.o.unit) << '\n';
        else
            c.out << p->name << ' ' << FormatValue(*p, v, c.o.unit) << '\n';
    }
    if (c.o.json)
        WriteJson(c.out, json);
    return worst;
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

int CmdDump(Context& c)
{
    Session s(c);
    if (int e = s.Open())
        return e;
    int worst = kOk;
    QJsonObject json;
    for (const Parameter& p : Parameters()) {
        std::uint16_t v = 0;
        const int e = s.Read(p, v);
        if (e == kPortError || e == kNoReply || e == kInterrupted)
            return e; // the module is gone: no point asking the rest
        if (e != kOk) {
            worst = worst ? worst : e;
            continue;
        }
        if (c.o.json)
            json[QString::fromStdString(p.name)] = JsonValue(p, v, c.o.unit);
        else
            c.out << std::left << std::setw(16) << p.name << FormatValue(p, v, c.o.unit) << '\n';
    }
    if (c.o.json)
        WriteJson(c.out, json);
    return worst;
}

int CmdApply(Context& c)
{
    const std::string& path = c.o.words[1];
    std::vector<Write> writes;
    std::vector<std::string> skipped;
    for (const Setting& setting : ReadSettingsFile(path)) {
        const Parameter& p = Need(setting.name);
        if (!p.writable) {
            // What dump gives includes readings and the ID: saving a module and setting up its
            // twin should be one command each.
            skipped.push_back(p.name);
            continue;
        }
        std::string error;
        const auto v = ParseValue(p, setting.value, error);
        if (!v)
            throw UsageError{path + ":" + std::to_string(setting.line) + ": " + error};
        writes.push_back({&p, *v});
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
        QJsonObject json{{"time_ms", static_cast<double>(ms)}};
        for (const Parameter* p : params) {
            std::uint16_t v = 0;
            std::string why;
            const int e = s.Read(*p, v, &why);
            if (e == kPortError || e == kInterrupted)
                return e;
            // A failed reading leaves its field empty (null in JSON); why is on stderr.
            row << ',' << (e == kOk ? FormatValue(*p, v, c.o.unit) : "");
            json[QString::fromStdString(p->name)] = e == kOk ? JsonValue(*p, v, c.o.unit) : QJsonValue();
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

int CmdNames(Context& c)
{
    if (c.o.json) {
        QJsonArray all;
        for (const Parameter& p : Parameters())
            all.append(QJsonObject{{"name", QString::fromStdString(p.name)},
                                   {"writable", p.writable},
                                   {"help", QString::fromStdString(p.help)}});
        WriteJson(c.out, all);
        return kOk;
    }
    for (const Parameter& p : Parameters())
        c.out << std::left << std::setw(16) << p.name << p.help << '\n';
    return kOk;
}

} // namespace ctl
