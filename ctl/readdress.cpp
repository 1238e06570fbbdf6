// readdress: the one module on a line, whatever its station, gets the station asked for (and a
// rate). It is found by station 0, to which every module answers; when more than one answers
// (a second reply after the first, or replies that collide) nothing is written. --then-wait
// goes on with the next module plugged in, counting the station up: a bench technician's loop.
#include "command.h"
#include "session.h"
#include "writes.h"

#include <QJsonObject>

#include <chrono>
#include <set>
#include <thread>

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
Probe AskWho(Session& s, const Options& o, int& station, int& code)
{
    kv31::ExchangeOptions x = s.ExchangeOptions();
    x.retries = 0;
    x.listenAfterReplyMs = o.byteTimeoutMs;
    const kv31::ExchangeResult r = s.engine().Exchange(kv31::kBroadcastStation, kv31::ReadHolding(kv31::kRegStationAddress), x);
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

// Reads the ID at the session's station, trying again while the module is still starting.
int ReachId(Session& s, const std::atomic<bool>& interrupted, std::uint16_t& id, std::string& why)
{
    for (int i = 1;; ++i) {
        const int e = s.Read(Need("id"), id, &why);
        if (e != kNoReply || i >= kReachAttempts)
            return e;
        if (!Pause(kReachPauseMs, interrupted))
            return kInterrupted;
    }
}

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
    const kv31::ModuleKeys keys = Keys(c.o, c.err);
    Options o = c.o;
    o.line.rate = kFactoryRate;
    Context lc{o, c.out, c.err, c.interrupted, c.stats};

    int next = c.o.to;
    int worst = kOk;
    std::set<int> given; // stations given in this run: a module answering at one is one already done
    bool waitingSaid = false, severalSaid = false;
    for (;;) {
        if (next > 254) {
            c.err << "kv31ctl: station 254 was the last to give\n";
            return worst;
        }
        o.station = kv31::kBroadcastStation;
        std::optional<Session> probe(std::in_place, lc);
        if (const int e = probe->Open())
            return e;
        int station = 0, code = kOk;
        Probe who = Probe::None;
        // Until one module not done yet answers alone.
        for (;;) {
            who = AskWho(*probe, o, station, code);
            if (who == Probe::Failed) {
                if (code == kInterrupted && c.o.thenWait)
                    return worst; // the end of the technician's loop
                return code;
            }
            if (who == Probe::One && given.count(station) == 0)
                break;
            if (!c.o.thenWait) {
                if (who == Probe::None) {
                    c.err << "kv31ctl: no module answers station 0 at " << kFactoryRate << " baud on " << probe->engine().transport().Name() << '\n';
                    return kNoReply;
                }
                c.err << "kv31ctl: more than one module answers on " << probe->engine().transport().Name()
                      << ": connect one module only; nothing was written\n";
                return kNoReply;
            }
            if (who == Probe::Several && !severalSaid)
                c.err << "kv31ctl: more than one module answers: connect one module only; nothing was written\n";
            severalSaid = who == Probe::Several;
            if (!waitingSaid && who != Probe::Several)
                c.err << "kv31ctl: waiting for a module at " << kFactoryRate << " baud on " << probe->engine().transport().Name()
                      << " (Ctrl-C ends)\n";
            waitingSaid = true;
            if (who != Probe::None && !Pause(kPollPauseMs, c.interrupted))
                return worst;
        }
        severalSaid = waitingSaid = false;

        // One module, at `station`: its ID, then the new station (and rate) and a restart.
        o.station = station;
        std::uint16_t id = 0, idAfter = 0;
        std::string why;
        std::vector<Write> writes = {{&Need("station"), static_cast<std::uint16_t>(next)}};
        if (baudCode)
            writes.push_back({&Need("baud"), *baudCode});
        int e = probe->Read(Need("id"), id, &why);
        if (e == kOk)
            e = WriteEach(lc, *probe, writes, false, &keys).code;
        probe.reset();
        if (e == kOk) {
            // Reached at its new station and rate.
            o.station = next;
            if (baudCode)
                o.line.rate = kv31::ModuleRateOfCode(*baudCode);
            Session after(lc);
            e = after.Open();
            if (e == kOk)
                e = ReachId(after, c.interrupted, idAfter, why);
            if (e == kOk && idAfter != id) {
                c.err << "kv31ctl: station " << next << " answers with id " << idAfter << ", not " << id << ": another module is there\n";
                e = kVerify;
            }
            o.line.rate = kFactoryRate;
        }
        if (e == kInterrupted)
            return e;
        if (e == kOk) {
            given.insert(next);
            if (c.o.json)
                WriteJson(c.out, QJsonObject{{"station", next}, {"baud", baudCode ? kv31::ModuleRateOfCode(*baudCode) : kFactoryRate}, {"id", id}}, true);
            else
                c.out << "station " << next << ": id " << id << '\n';
            c.out.flush();
            if (!c.out)
                return kOutput;
            ++next;
        } else {
            worst = worst == kOk ? e : worst;
        }
        if (!c.o.thenWait)
            return e;
        if (e == kOk) {
            c.err << "kv31ctl: done; connect the next module\n";
        } else {
            c.err << "kv31ctl: that module was not readdressed; trying again\n";
            if (!Pause(4 * kPollPauseMs, c.interrupted))
                return worst;
        }
    }
}

} // namespace ctl
