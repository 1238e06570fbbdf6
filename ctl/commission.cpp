// commission: the modules of a plan, each read, written, restarted, reached at its new station
// and rate and read back, with one record a target. Lines run in parallel, one thread a line;
// the targets of one line one after another, each on sessions of its own.
#include "command.h"
#include "plan.h"
#include "progress.h"
#include "session.h"
#include "writes.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Which of two exit codes is worse: an interruption, then a line that could not be opened, a
// target that never answered, an exception, a value read back otherwise.
int Rank(int code)
{
    switch (code) {
    case kOk: return 0;
    case kVerify: return 1;
    case kException: return 2;
    case kNoReply: return 3;
    case kPortError: return 4;
    case kInterrupted: return 5;
    default: return 3;
    }
}

const char* ResultWord(int code)
{
    switch (code) {
    case kOk: return "verified";
    case kVerify: return "differs";
    case kException: return "exception";
    case kPortError: return "port error";
    case kInterrupted: return "interrupted";
    default: return "no reply";
    }
}

struct Value {
    const Parameter* p;
    std::uint16_t raw;
};

struct Record {
    const PlanTarget* target = nullptr;
    std::optional<std::uint16_t> id;
    std::vector<Value> before, after;
    int code = kOk;
    std::string difference, error, step;
    int attempts = 0;
    std::int64_t startMs = 0, durationMs = 0;
};

// A restart gives the outputs their power-on values: output values are written after it.
bool SetByRestart(const Write& w)
{
    return w.p->reg >= kv31::kRegOutputValue && w.p->reg < kv31::kRegOutputValue + kv31::kOutputChannels;
}

std::string Names(const std::vector<std::string>& names)
{
    std::string all;
    for (const std::string& n : names)
        all += (all.empty() ? "" : " ") + n;
    return all.empty() ? "none" : all;
}

// One target's run, step by step: what it answers now, the profile written (and the restart),
// then the module reached where it answers afterwards and everything read back. Each step
// sets the record's `step`, so an interruption says where it came.
class TargetRun {
public:
    TargetRun(const Context& c, const Plan& plan, const PlanTarget& t, const kv31::ModuleKeys& keys, std::ostringstream& err)
        : m_c(c)
        , m_plan(plan)
        , m_t(t)
        , m_keys(keys)
        , m_err(err)
        , m_settings(SettingsOf(c.o))
    {
        m_settings.port = t.port;
        m_rec.target = &t;
    }

    Record Run(Clock::time_point runStart)
    {
        const auto start = Clock::now();
        m_rec.startMs = Ms(start - runStart);
        int code = Before();
        if (code == kOk)
            code = After();
        m_rec.code = code;
        m_rec.durationMs = Ms(Clock::now() - start);
        if (code == kOk || code == kVerify)
            m_rec.step.clear();
        return m_rec;
    }

private:
    // Where it answers now: its ID and the profile's values, then the profile written.
    int Before()
    {
        SessionSettings here = m_settings;
        here.line = m_t.now;
        here.station = m_t.station;
        Session s(here, m_err, m_c.interrupted, m_c.stats);
        m_rec.step = "opening the line";
        if (const int e = s.Open(&m_why))
            return Failed(e, m_why);
        m_rec.step = "reaching it";
        std::uint16_t id = 0;
        if (const int e = Reach(s, id))
            return Failed(e, "id: " + m_why);
        m_rec.id = id;
        for (const Write& w : m_t.writes) {
            m_rec.step = "reading " + w.p->name;
            std::uint16_t v = 0;
            if (const int e = s.Read(*w.p, v, &m_why))
                return Failed(e, w.p->name + ": " + m_why);
            m_rec.before.push_back({w.p, v});
        }
        m_rec.step = "writing the profile";
        std::vector<Write> now;
        for (const Write& w : m_t.writes)
            if (!m_plan.restart || !SetByRestart(w))
                now.push_back(w);
        const WriteReport wr = WriteEach(s, now, false, m_plan.restart ? &m_keys : nullptr, m_c.o.unit, SayWritten(m_c.o, m_err, false));
        if (wr.code != kOk) {
            m_rec.step = wr.failed == "restart" ? "restarting" : "writing " + wr.failed;
            return Failed(wr.code, wr.failed + ": " + wr.why + "; written: " + Names(wr.written) + "; not written: " + Names(wr.notWritten));
        }
        return kOk;
    }

    // Where it answers once restarted (at its new station and rate; it may take a while to
    // start): the outputs written, which a restart sets to their power-on values, and
    // everything read back.
    int After()
    {
        SessionSettings after = m_settings;
        after.line = m_t.after;
        after.station = m_t.stationAfter;
        Session s(after, m_err, m_c.interrupted, m_c.stats);
        m_rec.step = "opening the line again";
        if (const int e = s.Open(&m_why))
            return Failed(e, m_why);
        m_rec.step = m_plan.restart ? "reaching it after the restart" : "reaching it again";
        std::uint16_t idAfter = 0;
        if (const int e = Reach(s, idAfter))
            return Failed(e, "id after " + std::string(m_plan.restart ? "the restart" : "writing") + ": " + m_why);
        if (m_plan.restart) {
            std::vector<Write> later;
            for (const Write& w : m_t.writes)
                if (SetByRestart(w))
                    later.push_back(w);
            m_rec.step = "writing the outputs after the restart";
            const WriteReport wr = WriteEach(s, later, false, nullptr, m_c.o.unit, SayWritten(m_c.o, m_err, false));
            if (wr.code != kOk) {
                m_rec.step = "writing " + wr.failed;
                return Failed(wr.code, wr.failed + ": " + wr.why);
            }
        }
        int code = kOk;
        if (idAfter != m_rec.id) {
            code = kVerify;
            m_rec.difference = "id: " + std::to_string(m_rec.id.value_or(0)) + " before, " + std::to_string(idAfter) + " at station "
                             + std::to_string(m_t.stationAfter) + " after: another module answers there";
        }
        for (const Write& w : m_t.writes) {
            m_rec.step = "reading back " + w.p->name;
            std::uint16_t v = 0;
            if (const int e = s.Read(*w.p, v, &m_why))
                return Failed(e, w.p->name + ": " + m_why);
            m_rec.after.push_back({w.p, v});
            if (v != w.value && m_rec.difference.empty()) {
                code = kVerify;
                m_rec.difference = w.p->name + ": wrote " + FormatValue(*w.p, w.value, m_c.o.unit) + ", read back " + FormatValue(*w.p, v, m_c.o.unit);
            }
        }
        return code;
    }

    // The ID, tried again after a growing pause while nothing answers; the record keeps the
    // most tries any reach took.
    int Reach(Session& s, std::uint16_t& id)
    {
        int tries = 0;
        const int e = ReachId(s, m_c.interrupted, m_plan.attempts, m_plan.backoffMs, id, m_why, &tries);
        m_rec.attempts = std::max(m_rec.attempts, tries);
        return e;
    }

    int Failed(int code, std::string error)
    {
        m_rec.error = std::move(error);
        return code;
    }

    const Context& m_c;
    const Plan& m_plan;
    const PlanTarget& m_t;
    const kv31::ModuleKeys& m_keys;
    std::ostringstream& m_err; // the target's messages, printed with its record
    SessionSettings m_settings;
    Record m_rec;
    std::string m_why;
};

// A CSV cell: quoted when it holds a separator, a quote or a line break. A text a spreadsheet
// would run as a formula (it begins with =, +, - or @) gets a ' in front, which spreadsheets
// show as text.
std::string Csv(const std::string& field)
{
    const bool formula = !field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@');
    const std::string text = formula ? "'" + field : field;
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char ch : text)
        quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return quoted + "\"";
}

// Writes each record as its target ends: to stdout, and to the CSV report, flushed at once so
// that an interrupted run keeps every record finished.
class Recorder {
public:
    Recorder(const Context& c, std::ofstream* report, std::size_t total, Progress& progress)
        : m_c(c)
        , m_report(report)
        , m_total(total)
        , m_progress(progress)
    {
    }

    // The report's header line; false when the report cannot be written.
    bool StartReport()
    {
        if (!m_report)
            return true;
        *m_report << "target,port,station,station_after,id,result,before,after,difference,error,attempts,start_ms,duration_ms\n";
        m_report->flush();
        return static_cast<bool>(*m_report);
    }

    void Add(const Record& r, const std::string& messages)
    {
        std::lock_guard lock(m_mutex);
        m_progress.Aside([&] { Print(r, messages); });
        if (Rank(r.code) > Rank(m_worst))
            m_worst = r.code;
        ++m_counts[ResultWord(r.code)];
        if (r.code == kInterrupted)
            m_interruptedIn.push_back(r.target->label + " (" + r.step + ")");
        ++m_finished;
    }

    int Worst() const { return m_worst; }
    bool ReportFailed() const { return m_report && !*m_report; }

    // On stderr, when not everything was verified.
    void Summary()
    {
        std::lock_guard lock(m_mutex);
        const auto verified = m_counts.find("verified");
        if (verified != m_counts.end() && verified->second == m_total)
            return;
        if (!m_interruptedIn.empty()) {
            for (const std::string& where : m_interruptedIn)
                m_c.err << "kv31ctl: interrupted in " << where << '\n';
        } else if (m_c.interrupted) {
            m_c.err << "kv31ctl: interrupted between targets\n";
        }
        m_c.err << "kv31ctl: commission: " << m_finished - m_interruptedIn.size() << " of " << m_total << " targets finished";
        for (const auto& [word, n] : m_counts)
            m_c.err << ", " << n << ' ' << word;
        m_c.err << '\n';
    }

private:
    void Print(const Record& r, const std::string& messages)
    {
        if (m_c.o.verbose)
            m_c.err << messages;
        const std::string error = r.code == kInterrupted ? "interrupted while " + r.step : r.error;
        if (m_c.o.json)
            PrintJson(r, error);
        else
            PrintText(r, error);
        m_c.out.flush();
        if (m_report) {
            const PlanTarget& t = *r.target;
            *m_report << Csv(t.label) << ',' << Csv(t.port) << ',' << t.station << ',' << t.stationAfter << ','
                      << (r.id ? std::to_string(*r.id) : "") << ',' << ResultWord(r.code) << ',' << Csv(ValuesText(r.before)) << ','
                      << Csv(ValuesText(r.after)) << ',' << Csv(r.difference) << ',' << Csv(error) << ',' << r.attempts << ',' << r.startMs
                      << ',' << r.durationMs << '\n';
            m_report->flush();
        }
    }

    void PrintJson(const Record& r, const std::string& error)
    {
        const PlanTarget& t = *r.target;
        auto object = [&](const std::vector<Value>& all) {
            Json o = Json::object();
            for (const Value& v : all)
                o[v.p->name] = JsonValue(*v.p, v.raw, m_c.o.unit);
            return o;
        };
        auto text = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
        WriteJson(m_c.out,
                  Json{{"target", t.label},
                       {"port", t.port},
                       {"station", t.station},
                       {"station_after", t.stationAfter},
                       {"id", r.id ? Json(*r.id) : Json(nullptr)},
                       {"result", ResultWord(r.code)},
                       {"before", object(r.before)},
                       {"after", object(r.after)},
                       {"difference", text(r.difference)},
                       {"error", text(error)},
                       {"attempts", r.attempts},
                       {"start_ms", r.startMs},
                       {"duration_ms", r.durationMs}},
                  true);
    }

    void PrintText(const Record& r, const std::string& error)
    {
        const PlanTarget& t = *r.target;
        m_c.out << t.label << ": " << ResultWord(r.code);
        if (!r.difference.empty() || !error.empty())
            m_c.out << ": " << (r.difference.empty() ? error : r.difference);
        m_c.out << "; id " << (r.id ? std::to_string(*r.id) : "?") << ", station " << t.station;
        if (t.stationAfter != t.station)
            m_c.out << " -> " << t.stationAfter;
        m_c.out << "; " << r.attempts << (r.attempts == 1 ? " attempt" : " attempts") << ", " << r.durationMs << " ms\n";
    }

    std::string ValuesText(const std::vector<Value>& all) const
    {
        std::string text;
        for (const Value& v : all)
            text += (text.empty() ? "" : "; ") + v.p->name + "=" + FormatValue(*v.p, v.raw, m_c.o.unit);
        return text;
    }

    const Context& m_c;
    std::ofstream* m_report;
    std::size_t m_total;
    Progress& m_progress;
    std::mutex m_mutex;
    int m_worst = kOk;
    std::size_t m_finished = 0;
    std::map<std::string, std::size_t> m_counts;
    std::vector<std::string> m_interruptedIn;
};

} // namespace

int CmdCommission(Context& c)
{
    const std::string& path = c.o.words[1];
    const Plan plan = ReadPlan(path);
    // Every port is read the way the sessions will read it, so that a malformed one is refused
    // before anything is sent.
    std::vector<std::string> lines;
    std::map<std::string, std::vector<const PlanTarget*>> byLine;
    for (const PlanTarget& t : plan.targets) {
        try {
            ChoosePort(t.port);
        } catch (const UsageError& e) {
            throw UsageError{path + ":" + std::to_string(t.planLine) + ": " + e.what};
        }
        if (byLine[t.line].empty())
            lines.push_back(t.line);
        byLine[t.line].push_back(&t);
    }
    if (!plan.skipped.empty())
        c.err << "kv31ctl: skipped, read only: " << Names(plan.skipped) << '\n';
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    // The report (replaced if it exists) is opened and its header written before anything is
    // sent: a report that cannot be written stops the run while the modules are untouched.
    std::ofstream report;
    if (!c.o.report.empty()) {
        report.open(c.o.report, std::ios::trunc);
        if (!report)
            throw UsageError{"--report: cannot write " + c.o.report + "; nothing was sent"};
    }
    Progress progress(c.err, static_cast<int>(plan.targets.size()));
    Recorder recorder(c, c.o.report.empty() ? nullptr : &report, plan.targets.size(), progress);
    if (!recorder.StartReport()) {
        c.err << "kv31ctl: --report: " << c.o.report << " cannot be written; nothing was sent\n";
        return kOutput;
    }

    const auto runStart = Clock::now();
    std::vector<std::thread> threads;
    for (const std::string& line : lines) {
        threads.emplace_back([&, line] {
            for (const PlanTarget* t : byLine.at(line)) {
                if (c.interrupted)
                    return;
                progress.Now(t->label);
                std::ostringstream err;
                const Record r = TargetRun(c, plan, *t, keys, err).Run(runStart);
                recorder.Add(r, err.str());
                progress.Done();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    recorder.Summary();
    if (recorder.ReportFailed()) {
        c.err << "kv31ctl: --report: " << c.o.report << " could not be written in full\n";
        return Rank(recorder.Worst()) >= Rank(kInterrupted) ? kInterrupted : kOutput;
    }
    return c.interrupted ? kInterrupted : recorder.Worst();
}

} // namespace ctl
