// readdress: the one module on a line, whatever its station, gets the station asked for (and a
// rate). It is found by station 0, to which every module answers; when more than one answers
// (a second reply after the first, or replies that collide) nothing is written. --then-wait
// goes on with the next module plugged in, counting the station up: a bench technician's loop.
#include "command.h"
#include "session.h"
#include "writes.h"

#include <optional>
#include <set>

namespace ctl {

namespace {

// Modules leave the factory at 9600 baud; readdress looks for them there.
constexpr int kFactoryRate = 9600;
// A module that has just restarted may take a while to answer again.
constexpr int kReachAttempts = 4;
constexpr int kReachPauseMs = 250;
// Between probes of a line where only a module already done answers (or several do).
constexpr int kPollPauseMs = 250;

enum class Probe { One, Several, None, Failed };

// Station 0's station register: who is on the line. A reply followed by more bytes within a
// byte timeout, or a corrupted or garbled one, means more than one module answered.
Probe AskWho(Session& s, int& station, int& code)
{
    kv31::ExchangeOptions x = s.Settings().exchange;
    x.retries = 0;
    x.listenAfterReplyMs = x.byteTimeoutMs;
    const kv31::ExchangeResult r = s.engine().Exchange(kv31::FrameOf(kv31::kBroadcastStation, kv31::ReadHolding(kv31::kRegStationAddress)), kv31::JudgeReply, x);
    switch (r.outcome) {
    case kv31::Outcome::Answer:
        if (!r.after.empty())
            return Probe::Several;
        station = kv31::ReplyValue(r.reply, 0);
        return Probe::One;
    case kv31::Outcome::Corrupted:
    case kv31::Outcome::Mismatched: return Probe::Several;
    case kv31::Outcome::Timeout: return Probe::None;
    default: code = ExitOf(r); return Probe::Failed;
    }
}

class Readdress {
public:
    Readdress(Context& c, std::optional<std::uint16_t> baudCode)
        : m_c(c)
        , m_baudCode(baudCode)
        , m_keys(Keys(c.o, c.err))
        , m_factory(SettingsOf(c.o))
        , m_next(c.o.to)
    {
        m_factory.line.rate = kFactoryRate;
        m_factory.station = kv31::kBroadcastStation;
    }

    int Run()
    {
        for (;;) {
            if (m_next > kv31::kStationMax) {
                m_c.err << "kv31ctl: station " << kv31::kStationMax << " was the last to give\n";
                return m_worst;
            }
            Session probe(m_factory, m_c.err, m_c.interrupted, m_c.stats);
            if (const int e = probe.Open())
                return e;
            int station = 0;
            if (const std::optional<int> end = WaitForOne(probe, station))
                return *end;
            const int e = Give(probe, station);
            if (e == kInterrupted)
                return e;
            if (e == kOk && !Report())
                return kOutput;
            if (e != kOk)
                m_worst = m_worst == kOk ? e : m_worst;
            if (!m_c.o.thenWait)
                return e;
            if (e == kOk) {
                ++m_next;
                m_c.err << "kv31ctl: done; connect the next module\n";
            } else {
                m_c.err << "kv31ctl: that module was not readdressed; trying again\n";
                if (!Pause(4 * kPollPauseMs, m_c.interrupted))
                    return m_worst;
            }
        }
    }

private:
    // Asks station 0 until one module not done yet answers alone; its station in `station`.
    // Without --then-wait, anything else ends the command; with it, the technician's loop goes
    // on until Ctrl-C, which ends it with the worst result so far (0 when every module given a
    // station was verified).
    std::optional<int> WaitForOne(Session& probe, int& station)
    {
        bool waitingSaid = false, severalSaid = false;
        const std::string line = probe.engine().transport().Name();
        for (;;) {
            int code = kOk;
            const Probe who = AskWho(probe, station, code);
            if (who == Probe::Failed)
                return code == kInterrupted && m_c.o.thenWait ? m_worst : code;
            if (who == Probe::One && m_given.count(station) == 0)
                return std::nullopt;
            if (!m_c.o.thenWait) {
                if (who == Probe::None)
                    m_c.err << "kv31ctl: no module answers station 0 at " << kFactoryRate << " baud on " << line << '\n';
                else
                    m_c.err << "kv31ctl: more than one module answers on " << line << ": connect one module only; nothing was written\n";
                return kNoReply;
            }
            if (who == Probe::Several && !severalSaid)
                m_c.err << "kv31ctl: more than one module answers: connect one module only; nothing was written\n";
            severalSaid = who == Probe::Several;
            if (!waitingSaid && who != Probe::Several)
                m_c.err << "kv31ctl: waiting for a module at " << kFactoryRate << " baud on " << line << " (Ctrl-C ends)\n";
            waitingSaid = true;
            if (who != Probe::None && !Pause(kPollPauseMs, m_c.interrupted))
                return m_worst;
        }
    }

    // The one module at `station`: its ID, the new station (and rate) and a restart, then the
    // module reached at its new station and rate.
    int Give(Session& probe, int station)
    {
        probe.Retarget(station);
        std::string why;
        std::vector<Write> writes = {{&Need("station"), static_cast<std::uint16_t>(m_next)}};
        if (m_baudCode)
            writes.push_back({&Need("baud"), *m_baudCode});
        int e = probe.Read(Need("id"), m_id, &why);
        if (e == kOk)
            e = WriteEach(probe, writes, false, &m_keys, m_c.o.unit, SayWritten(m_c.o, m_c.err, false)).code;
        probe.engine().transport().Close(); // the line opens again at the new rate
        if (e != kOk)
            return e;
        SessionSettings moved = m_factory;
        moved.station = m_next;
        if (m_baudCode)
            moved.line.rate = kv31::ModuleRateOfCode(*m_baudCode);
        Session after(moved, m_c.err, m_c.interrupted, m_c.stats);
        e = after.Open();
        std::uint16_t idAfter = 0;
        if (e == kOk)
            e = ReachId(after, m_c.interrupted, kReachAttempts, kReachPauseMs, idAfter, why);
        if (e == kOk && idAfter != m_id) {
            m_c.err << "kv31ctl: station " << m_next << " answers with id " << idAfter << ", not " << m_id << ": another module is there\n";
            e = kVerify;
        }
        return e;
    }

    // The line for a module given its station; false when the output could not be written.
    bool Report()
    {
        m_given.insert(m_next);
        if (m_c.o.json)
            WriteJson(m_c.out, Json{{"station", m_next}, {"baud", m_baudCode ? kv31::ModuleRateOfCode(*m_baudCode) : kFactoryRate}, {"id", m_id}}, true);
        else
            m_c.out << "station " << m_next << ": id " << m_id << '\n';
        m_c.out.flush();
        return static_cast<bool>(m_c.out);
    }

    Context& m_c;
    std::optional<std::uint16_t> m_baudCode;
    kv31::ModuleKeys m_keys;
    SessionSettings m_factory; // station 0 at the factory's rate
    int m_next;
    int m_worst = kOk;
    std::uint16_t m_id = 0;
    std::set<int> m_given; // stations given in this run: a module answering at one is one already done
};

} // namespace

int CmdReaddress(Context& c)
{
    if (c.o.to < 0)
        throw UsageError{"readdress needs --to N, the station to give"};
    std::optional<std::uint16_t> baudCode;
    if (c.o.baudGiven) {
        std::string error;
        baudCode = ParseValue(Need("baud"), std::to_string(c.o.line.rate), error);
        if (!baudCode)
            throw UsageError{"--baud: " + error};
    }
    return Readdress(c, baudCode).Run();
}

} // namespace ctl
