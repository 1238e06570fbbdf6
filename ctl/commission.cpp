// commission: the modules of a plan, each read, written, restarted, reached at its new station
// and rate and read back, with one record a target. Lines run in parallel, one thread a line;
// the targets of one line one after another, each on sessions of its own.
#include "command.h"
#include "line_thread.h"
#include "plan.h"
#include "progress.h"
#include "session.h"
#include "writes.h"

#include <QJsonObject>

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

// The last thing a session said, without the program's name.
std::string LastMessage(const std::ostringstream& err)
{
    std::string text = err.str();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const std::string prefix = "kv31ctl: ";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// A restart gives the outputs their power-on values: output values are written after it.
bool SetByRestart(const Write& w)
{
    return w.p->reg >= kv31::kRegOutputValue && w.p->reg < kv31::kRegOutputValue + kv31::kOutputChannels;
}

// Reads the ID, trying again after a growing pause while nothing answers. The record keeps the
// most tries any reach took.
int Reach(const Plan& plan, Session& s, const std::atomic<bool>& interrupted, Record& rec, std::uint16_t& id, std::string& why)
{
    int pause = plan.backoffMs;
    for (int i = 1;; ++i) {
        rec.attempts = std::max(rec.attempts, i);
        const int e = s.Read(Need("id"), id, &why);
        if (e != kNoReply || i >= plan.attempts)
            return e;
        if (!Pause(pause, interrupted))
            return kInterrupted;
        pause *= 2;
    }
}

std::string Names(const std::vector<std::string>& names)
{
    std::string all;
    for (const std::string& n : names)
        all += (all.empty() ? "" : " ") + n;
    return all.empty() ? "none" : all;
}

Record RunTarget(const Context& c, const Plan& plan, const PlanTarget& t, const kv31::ModuleKeys& keys, Clock::time_point runStart,
                 std::ostringstream& err)
{
    Record rec;
    rec.target = &t;
    const auto start = Clock::now();
    rec.startMs = Ms(start - runStart);
    auto done = [&](int code, std::string error) {
        rec.code = code;
        rec.error = std::move(error);
        rec.durationMs = Ms(Clock::now() - start);
        return rec;
    };
    Options o = c.o;
    o.port = t.port;
    o.line = t.now;
    o.station = t.station;
    std::ostringstream unused;
    Context tc{o, unused, err, c.interrupted, c.stats};
    std::string why;
    std::uint16_t id = 0;
    {
        Session s(tc);
        rec.step = "opening the line";
        if (const int e = s.Open())
            return done(e, LastMessage(err));
        rec.step = "reaching it";
        if (const int e = Reach(plan, s, c.interrupted, rec, id, why))
            return done(e, "id: " + why);
        rec.id = id;
        for (const Write& w : t.writes) {
            rec.step = "reading " + w.p->name;
            std::uint16_t v = 0;
            if (const int e = s.Read(*w.p, v, &why))
                return done(e, w.p->name + ": " + why);
            rec.before.push_back({w.p, v});
        }
        rec.step = "writing the profile";
        std::vector<Write> now;
        for (const Write& w : t.writes)
            if (!plan.restart || !SetByRestart(w))
                now.push_back(w);
        const WriteReport wr = WriteEach(tc, s, now, false, plan.restart ? &keys : nullptr);
        if (wr.code != kOk) {
            rec.step = wr.failed == "restart" ? "restarting" : "writing " + wr.failed;
            return done(wr.code, wr.failed + ": " + wr.why + "; written: " + Names(wr.written) + "; not written: " + Names(wr.notWritten));
        }
    }
    // Once restarted it answers at its new station and rate; it may take a while to start.
    o.line = t.after;
    o.station = t.stationAfter;
    {
        Session s(tc);
        rec.step = "opening the line again";
        if (const int e = s.Open())
            return done(e, LastMessage(err));
        rec.step = plan.restart ? "reaching it after the restart" : "reaching it again";
        std::uint16_t idAfter = 0;
        if (const int e = Reach(plan, s, c.interrupted, rec, idAfter, why))
            return done(e, "id after " + std::string(plan.restart ? "the restart" : "writing") + ": " + why);
        if (plan.restart) {
            std::vector<Write> later;
            for (const Write& w : t.writes)
                if (SetByRestart(w))
                    later.push_back(w);
            rec.step = "writing the outputs after the restart";
            const WriteReport wr = WriteEach(tc, s, later, false, nullptr);
            if (wr.code != kOk) {
                rec.step = "writing " + wr.failed;
                return done(wr.code, wr.failed + ": " + wr.why);
            }
        }
        int code = kOk;
        if (idAfter != id) {
            code = kVerify;
            rec.difference = "id: " + std::to_string(id) + " before, " + std::to_string(idAfter) + " at station " + std::to_string(t.stationAfter)
                           + " after: another module answers there";
        }
        for (const Write& w : t.writes) {
            rec.step = "reading back " + w.p->name;
            std::uint16_t v = 0;
            if (const int e = s.Read(*w.p, v, &why))
                return done(e, w.p->name + ": " + why);
            rec.after.push_back({w.p, v});
            if (v != w.value && rec.difference.empty()) {
                code = kVerify;
                rec.difference = w.p->name + ": wrote " + FormatValue(*w.p, w.value, o.unit) + ", read back " + FormatValue(*w.p, v, o.unit);
            }
        }
        rec.step.clear();
        return done(code, "");
    }
}

std::string Csv(const std::string& field)
{
    if (field.find_first_of(",\"\n\r") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (char ch : field)
        quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return quoted + "\"";
}

// Writes each record as its target ends: to stdout, and to the CSV report, flushed at once so
// that an interrupted run keeps every record finished.
class Recorder {
public:
    Recorder(Context& c, std::ofstream* report, std::size_t total, Progress& progress)
        : m_c(c)
        , m_report(report)
        , m_total(total)
        , m_progress(progress)
    {
        if (m_report) {
            *m_report << "target,port,station,station_after,id,result,before,after,difference,error,attempts,start_ms,duration_ms\n";
            m_report->flush();
        }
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
        const PlanTarget& t = *r.target;
        const Unit unit = m_c.o.unit;
        auto values = [&](const std::vector<Value>& all) {
            std::string text;
            for (const Value& v : all)
                text += (text.empty() ? "" : "; ") + v.p->name + "=" + FormatValue(*v.p, v.raw, unit);
            return text;
        };
        const std::string error = r.code == kInterrupted ? "interrupted while " + r.step : r.error;
        if (m_c.o.json) {
            auto object = [&](const std::vector<Value>& all) {
                QJsonObject o;
                for (const Value& v : all)
                    o[QString::fromStdString(v.p->name)] = JsonValue(*v.p, v.raw, unit);
                return o;
            };
            auto text = [](const std::string& s) { return s.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(s)); };
            WriteJson(m_c.out,
                      QJsonObject{{"target", QString::fromStdString(t.label)},
                                  {"port", QString::fromStdString(t.port)},
                                  {"station", t.station},
                                  {"station_after", t.stationAfter},
                                  {"id", r.id ? QJsonValue(*r.id) : QJsonValue()},
                                  {"result", ResultWord(r.code)},
                                  {"before", object(r.before)},
                                  {"after", object(r.after)},
                                  {"difference", text(r.difference)},
                                  {"error", text(error)},
                                  {"attempts", r.attempts},
                                  {"start_ms", static_cast<double>(r.startMs)},
                                  {"duration_ms", static_cast<double>(r.durationMs)}},
                      true);
        } else {
            m_c.out << t.label << ": " << ResultWord(r.code);
            if (!r.difference.empty() || !error.empty())
                m_c.out << ": " << (r.difference.empty() ? error : r.difference);
            m_c.out << "; id " << (r.id ? std::to_string(*r.id) : "?") << ", station " << t.station;
            if (t.stationAfter != t.station)
                m_c.out << " -> " << t.stationAfter;
            m_c.out << "; " << r.attempts << (r.attempts == 1 ? " attempt" : " attempts") << ", " << r.durationMs << " ms\n";
        }
        m_c.out.flush();
        if (m_report) {
            *m_report << Csv(t.label) << ',' << Csv(t.port) << ',' << t.station << ',' << t.stationAfter << ','
                      << (r.id ? std::to_string(*r.id) : "") << ',' << ResultWord(r.code) << ',' << Csv(values(r.before)) << ','
                      << Csv(values(r.after)) << ',' << Csv(r.difference) << ',' << Csv(error) << ',' << r.attempts << ',' << r.startMs
                      << ',' << r.durationMs << '\n';
            m_report->flush();
        }
    }

    Context& m_c;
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
    // Every port through the same path the sessions take, so that a malformed one (a gateway's
    // address) is refused before anything is sent.
    std::vector<std::string> lines;
    std::map<std::string, std::vector<const PlanTarget*>> byLine;
    for (const PlanTarget& t : plan.targets) {
        Options o = c.o;
        o.port = t.port;
        std::ostringstream none;
        Context check{o, none, none, c.interrupted, nullptr};
        try {
            Session probe(check);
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
    std::ofstream report;
    if (!c.o.report.empty()) {
        report.open(c.o.report, std::ios::trunc);
        if (!report)
            throw UsageError{"--report: cannot write " + c.o.report};
    }

    Progress progress(c.err, static_cast<int>(plan.targets.size()));
    Recorder recorder(c, c.o.report.empty() ? nullptr : &report, plan.targets.size(), progress);
    const auto runStart = Clock::now();
    std::vector<std::thread> threads;
    for (const std::string& line : lines) {
        threads.push_back(LineThread([&, line] {
            for (const PlanTarget* t : byLine.at(line)) {
                if (c.interrupted)
                    return;
                progress.Now(t->label);
                std::ostringstream err;
                const Record r = RunTarget(c, plan, *t, keys, runStart, err);
                recorder.Add(r, err.str());
                progress.Done();
            }
        }));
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
