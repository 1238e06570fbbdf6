// monitor: listens to a line (a serial port opened for reading only, or a device server that
// passes the line's traffic) or reads a capture, and prints each exchange between a master and
// its stations as the bus monitor's decoder tells it. It never sends a byte: no code path here
// writes to the transport.
#include "command.h"
#include "monitor.h"
#include "json.h"
#include "meaning.h"
#include "pcap.h"
#include "reply_times.h"
#include "serial_transport.h"
#include "session.h"
#include "tcp_transport.h"
#include "wall_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

namespace ctl {

namespace {


// The clocks the monitor reads: a monotonic one for how long it has run and a wall clock for
// the times it prints and saves.
struct MonitorClock {
    std::function<monitor::TimeUs()> steadyUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    std::function<monitor::TimeUs()> wallUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
};

const char* KindName(monitor::Record::Kind kind)
{
    switch (kind) {
    case monitor::Record::Kind::Exchange: return "exchange";
    case monitor::Record::Kind::NoReply: return "no reply";
    case monitor::Record::Kind::Broadcast: return "broadcast";
    case monitor::Record::Kind::BadReply: return "bad reply";
    case monitor::Record::Kind::WrongReply: return "wrong reply";
    case monitor::Record::Kind::Unrequested: return "unrequested";
    case monitor::Record::Kind::BadCrc: return "bad crc";
    case monitor::Record::Kind::Noise: return "noise";
    }
    return "?";
}

class Monitor {
public:
    Monitor(const MonitorSettings& s, const std::atomic<bool>& interrupted, const MonitorTold& told, MonitorClock clock)
        : m_s(s)
        , m_interrupted(interrupted)
        , m_told(told)
        , m_clock(std::move(clock))
        , m_describer({}, s.unit)
        , m_decoder(DecoderOptionsOf(s))
    {
        if (s.modules) {
            std::bitset<256> modules;
            for (int st = s.modules->first; st <= s.modules->second; ++st)
                modules.set(static_cast<std::size_t>(st));
            m_describer.SetModuleStations(modules);
        }
        m_decoder.onRecord = [this](const monitor::Record& r) { OnRecord(r); };
        // A piece is saved, in line order, once the record it is in has been told (or left out
        // by the station asked for): should the count end the monitor first, it is left out, so
        // the capture holds what was told.
        m_decoder.onPiece = [this](const monitor::Piece& p) {
            if (m_save.IsOpen() && !CountReached())
                m_unsaved.push_back({p, false});
        };
    }

    MonitorEnd Run()
    {
        if (!m_s.save.empty()) {
            std::string error;
            if (!m_save.Open(m_s.save, error)) {
                Tell({MonitorEvent::Kind::Unopened, {}, {}, error});
                m_end.code = kOutput;
                return m_end;
            }
        }
        m_end.ran = true;
        m_started = m_clock.steadyUs();
        m_end.code = m_s.from.empty() ? Listen() : Replay();
        m_end.seconds = static_cast<double>(m_clock.steadyUs() - m_started) / 1e6;
        if (!m_save.Close() && m_end.code == kOk)
            m_end.code = kOutput;
        if (m_outputGone && m_end.code == kOk)
            m_end.code = kOutput;
        return m_end;
    }

private:
    static monitor::DecoderOptions DecoderOptionsOf(const MonitorSettings& s)
    {
        monitor::DecoderOptions options;
        options.charUs = kv31::LineTimeUs(s.line.rate);
        options.replyTimeoutUs = static_cast<monitor::TimeUs>(s.replyTimeoutMs) * 1000;
        return options;
    }

    void Tell(const MonitorEvent& e)
    {
        if (!m_told(e))
            m_outputGone = true;
    }

    void Tell(MonitorEvent::Kind kind, const std::string& port, const std::string& why = {})
    {
        Tell(MonitorEvent{kind, {}, port, why});
    }

    bool CountReached() const { return m_s.count > 0 && m_recordsTold >= m_s.count; }

    bool Done() const
    {
        if (CountReached())
            return true;
        return m_s.durationS > 0 && m_clock.steadyUs() - m_started >= static_cast<monitor::TimeUs>(m_s.durationS) * 1'000'000;
    }

    std::unique_ptr<kv31::Transport> OpenTransport(int& code)
    {
        const PortChoice port = ChoosePort(m_s.port);
        std::unique_ptr<kv31::Transport> t;
        if (port.gateway) {
            if (port.gateway->mode != GatewayAddress::Mode::RtuOverTcp)
                throw UsageError{"monitor listens to RTU traffic: give a serial port or a device server as rtu+tcp://"};
            auto tcp = std::make_unique<kv31::TcpTransport>(port.gateway->host, port.gateway->port, m_s.connectTimeoutMs, port.gateway->Text());
            tcp->interrupt = &m_interrupted;
            t = std::move(tcp);
        } else {
            const std::optional<kv31::PortLine> portLine = kv31::PortLineOf(m_s.line);
            if (!portLine) {
                Tell({MonitorEvent::Kind::Unopened, {}, port.device, SettingsRefusedText(port.device, "a PC's port has no 1.5 stop bits")});
                code = kPortError;
                return nullptr;
            }
            auto serial = std::make_unique<kv31::SerialTransport>(port.device, *portLine);
            serial->SetListenOnly(true);
            t = std::move(serial);
        }
        std::string error;
        if (!t->Open(error)) {
            Tell({MonitorEvent::Kind::Unopened, {}, t->Name(), error});
            code = m_interrupted ? kInterrupted : kPortError;
            return nullptr;
        }
        code = kOk;
        return t;
    }

    int Listen()
    {
        int code = kOk;
        const std::unique_ptr<kv31::Transport> line = OpenTransport(code);
        if (!line)
            return code;
        // Times on the wall clock, moved on by the monotonic one so that a clock set meanwhile
        // cannot reorder them.
        const monitor::TimeUs wallOffset = m_clock.wallUs() - m_clock.steadyUs();
        auto now = [&] { return m_clock.steadyUs() + wallOffset; };
        Tell(MonitorEvent::Kind::Listening, line->Name());
        // A port that goes away (an adapter pulled out, a device server that drops the
        // connection) is waited for unless told not to; the gap is noted among the records.
        LostPort lost;
        monitor::TimeUs lostAt = 0;
        Bytes bytes;
        while (!Done()) {
            if (m_interrupted) {
                code = kInterrupted;
                break;
            }
            if (lost.IsLost()) {
                if (!lost.TryBack([&] {
                        std::string error;
                        return line->Open(error);
                    })) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kv31::Engine::kSliceMs));
                    continue;
                }
                Tell(MonitorEvent::Kind::Back, line->Name());
                Gap(lostAt, now(), true);
            }
            bytes.clear();
            const int n = line->Read(bytes, kv31::Engine::kSliceMs);
            if (n < 0 && m_s.reconnect && line->Lost()) {
                // What was held is told now: a request still waiting gets no reply.
                m_decoder.Finish(now());
                lostAt = now();
                if (lost.Begin())
                    Tell(MonitorEvent::Kind::Lost, line->Name(), LostReason(line->Name(), line->LastError()));
                line->Close(); // its lock released while it is away
                continue;
            }
            if (n < 0) {
                const std::string why = line->LastError();
                Tell(MonitorEvent::Kind::Failed, line->Name(), why.empty() ? line->Name() + ": the port failed" : why);
                code = kPortError;
                break;
            }
            if (n > 0)
                m_decoder.Feed(bytes, now(), m_charUs);
            else
                m_decoder.Idle(now());
            Tell(MonitorEvent::Kind::Heard, line->Name());
            if (m_outputGone)
                return kOutput;
            // Bytes trickle in one or a few at a time on a busy line: a moment's wait gathers
            // them, so the monitor wakes far less often; their times are told back from the
            // last one's at the line's pace.
            if (n > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(m_gatherUs));
        }
        if (code != kOk && code != kInterrupted)
            return code;
        if (lost.IsLost())
            Gap(lostAt, now(), false);
        else
            m_decoder.Finish(now());
        return code;
    }

    // The time the port was lost, from `from` to `to`: one record among the others (not counted
    // by the count), when it came back or when the monitor ended without it.
    void Gap(monitor::TimeUs from, monitor::TimeUs to, bool back)
    {
        ++m_end.gaps;
        m_end.gapUs += to - from;
        if (CountReached())
            return;
        const double ms = static_cast<double>(to - from) / 1000.0;
        const std::string text = "gap: the port was lost for " + NumberText(std::round(ms / 100) / 10) + " s"
                               + (back ? "" : ", up to the end") + "; what the line carried meanwhile was not heard";
        Tell({MonitorEvent::Kind::Record, Json{{"time", LocalTimeOfDay(from)}, {"time_us", from}, {"kind", "gap"}, {"text", text}, {"gap_ms", ms}}, {}, {}});
        Tell(MonitorEvent::Kind::Heard, {});
    }

    int Replay()
    {
        monitor::PcapReader capture;
        std::string error;
        if (!capture.Open(m_s.from, error)) {
            Tell({MonitorEvent::Kind::Unopened, {}, {}, error});
            return kUsage;
        }
        std::optional<monitor::TimeUs> last;
        while (!Done() && !m_interrupted) {
            const std::optional<monitor::PcapRecord> record = capture.Next(error);
            if (!record)
                break;
            // A record's time is its last byte's; the bytes before it crossed the line at its
            // pace, as a live line's are told. The quiet before its first byte is the line's, as
            // it was when the capture was taken: the decoder tells it from the times.
            m_decoder.Feed(record->bytes, record->at, m_charUs);
            last = record->at;
        }
        if (!error.empty())
            Tell({MonitorEvent::Kind::Failed, {}, {}, m_s.from + ": " + error});
        m_decoder.Finish(last.value_or(0) + 60'000'000);
        return m_interrupted ? kInterrupted : kOk;
    }

    void Save(const monitor::Piece& p)
    {
        if (!m_save.Write(p.wire, p.at) && !m_saveFailed) {
            m_saveFailed = true;
            Tell({MonitorEvent::Kind::Failed, {}, {}, m_s.save + ": the capture could not be written further"});
        }
    }

    // The record's pieces may be saved; those in front that may are.
    void Release(const monitor::Record& r)
    {
        for (auto& [piece, released] : m_unsaved)
            if ((r.request && piece.seq == r.request->seq) || (r.reply && piece.seq == r.reply->seq))
                released = true;
        while (!m_unsaved.empty() && m_unsaved.front().second) {
            Save(m_unsaved.front().first);
            m_unsaved.pop_front();
        }
    }

    void OnRecord(const monitor::Record& r)
    {
        // Once the count is told, what the line still carried is neither told nor counted: the
        // summary tells of the records told.
        if (CountReached())
            return;
        Release(r);
        const std::optional<std::uint8_t> station = r.Station();
        if (m_s.station && (!station || *station != *m_s.station)) {
            if (!station)
                Count(r, m_end.line, m_s.replyTimes);
            return;
        }
        Count(r, station ? m_end.stations[*station] : m_end.line, m_s.replyTimes);
        if (station)
            Count(r, m_end.line, m_s.replyTimes);
        ++m_recordsTold;
        Tell({MonitorEvent::Kind::Record, RecordJson(r), {}, {}});
    }

    static bool IsException(const monitor::Record& r) { return r.reply && r.reply->wire.size() > 1 && (r.reply->wire[1] & 0x80); }

    static void Count(const monitor::Record& r, MonitorCounts& s, bool replyTimes)
    {
        switch (r.kind) {
        case monitor::Record::Kind::Exchange:
        case monitor::Record::Kind::WrongReply:
            ++s.requests;
            ++s.replies;
            s.exceptions += IsException(r);
            if (replyTimes)
                s.replyTimes.Add(*r.ReplyUs());
            break;
        case monitor::Record::Kind::NoReply:
            ++s.requests;
            ++s.noReplies;
            break;
        case monitor::Record::Kind::Broadcast: ++s.requests; break; // it expects no reply
        case monitor::Record::Kind::BadReply:
            ++s.requests;
            ++s.crcErrors;
            break;
        case monitor::Record::Kind::Unrequested:
            ++s.replies;
            s.exceptions += IsException(r);
            break;
        case monitor::Record::Kind::BadCrc: ++s.crcErrors; break;
        case monitor::Record::Kind::Noise: s.noiseBytes += static_cast<long>(r.reply->wire.size()); break;
        }
    }

    // The one object a record is told as: monitor --json prints it, monitor prints its time and
    // text, serve publishes it.
    Json RecordJson(const monitor::Record& r) const
    {
        Json j{{"time", LocalTimeOfDay(r.At())}, {"time_us", r.At()}, {"kind", KindName(r.kind)}, {"text", m_describer.RecordLine(r)}};
        if (const auto station = r.Station())
            j["station"] = *station;
        const Bytes& first = r.request ? r.request->wire : r.reply->wire;
        if (r.kind != monitor::Record::Kind::Noise && first.size() > 1)
            j["function"] = first[1] & 0x7F;
        if (r.request)
            j["request"] = GetHEXString(r.request->wire);
        if (r.reply) {
            const char* key = r.kind == monitor::Record::Kind::Noise ? "bytes" : r.kind == monitor::Record::Kind::BadCrc ? "frame" : "reply";
            j[key] = GetHEXString(r.reply->wire);
        }
        if (const auto us = r.ReplyUs())
            j["reply_ms"] = static_cast<double>(*us) / 1000.0;
        if (IsException(r) && r.reply->wire.size() > 2)
            j["exception"] = r.reply->wire[2];
        Json registers = Json::array();
        for (const monitor::RegisterValue& v : m_describer.Registers(r)) {
            Json reg{{"address", v.address}, {"value", v.raw}, {"text", m_describer.ValueText(v)}};
            reg["name"] = v.entry ? Json(monitor::Describer::Label(v)) : Json(nullptr);
            registers.push_back(reg);
        }
        if (!registers.empty())
            j["registers"] = registers;
        return j;
    }

    const MonitorSettings& m_s;
    const std::atomic<bool>& m_interrupted;
    const MonitorTold& m_told;
    MonitorClock m_clock;
    monitor::Describer m_describer;
    monitor::TrafficDecoder m_decoder;
    monitor::PcapWriter m_save;
    bool m_saveFailed = false;
    bool m_outputGone = false;
    // Pieces in line order, each saved once its record is told. Bounded as the records the
    // decoder holds back behind a request are.
    std::deque<std::pair<monitor::Piece, bool>> m_unsaved;
    MonitorEnd m_end;
    long m_recordsTold = 0;
    monitor::TimeUs m_started = 0;
    const monitor::TimeUs m_charUs = DecoderOptionsOf(m_s).charUs;
    const monitor::TimeUs m_gatherUs = 5000;
};

std::optional<double> Ms(std::optional<monitor::TimeUs> us)
{
    if (!us)
        return std::nullopt;
    return static_cast<double>(*us) / 1000.0;
}

// On stderr: what the monitor heard, and with --stats each station's counts and reply times.
void Summary(Context& c, const MonitorEnd& end)
{
    c.err << "kv31ctl: monitor " << (end.code == kInterrupted ? "interrupted" : "ended") << " after " << NumberText(std::round(end.seconds * 10) / 10)
          << " s: " << end.line.requests << " requests, " << end.line.replies << " replies, " << end.line.noReplies << " without reply, "
          << end.line.crcErrors << " CRC errors, " << end.line.noiseBytes << " noise bytes";
    if (end.gaps > 0)
        c.err << "; the port was lost " << end.gaps << (end.gaps == 1 ? " time" : " times") << " for "
              << NumberText(std::round(static_cast<double>(end.gapUs) / 1e5) / 10) << " s";
    c.err << '\n';
    if (!c.o.stats)
        return;
    std::vector<std::pair<std::string, const MonitorCounts*>> rows;
    for (const auto& [station, counts] : end.stations)
        rows.emplace_back(std::to_string(station), &counts);
    rows.emplace_back("line", &end.line);
    if (c.o.json) {
        Json all = Json::array();
        for (const auto& [name, s] : rows) {
            const auto median = Ms(s->replyTimes.MedianUs()), largest = Ms(s->replyTimes.LargestUs());
            all.push_back(Json{{"station", name == "line" ? Json("line") : Json(std::stoi(name))},
                               {"requests", s->requests},
                               {"replies", s->replies},
                               {"exceptions", s->exceptions},
                               {"no_replies", s->noReplies},
                               {"crc_errors", s->crcErrors},
                               {"noise_bytes", s->noiseBytes},
                               {"median_ms", median ? Json(*median) : Json(nullptr)},
                               {"max_ms", largest ? Json(*largest) : Json(nullptr)}});
        }
        WriteJson(c.err, Json{{"stats", all}}, true);
        return;
    }
    auto ms = [](std::optional<double> v) { return v ? NumberText(std::round(*v * 10) / 10) : std::string("-"); };
    c.err << "station  requests  replies  exceptions  no replies  CRC errors  noise bytes  median ms  max ms\n";
    for (const auto& [name, s] : rows)
        c.err << std::left << std::setw(7) << name << std::right << std::setw(10) << s->requests << std::setw(9) << s->replies << std::setw(12)
              << s->exceptions << std::setw(12) << s->noReplies << std::setw(12) << s->crcErrors << std::setw(13) << s->noiseBytes << std::setw(11)
              << ms(Ms(s->replyTimes.MedianUs())) << std::setw(8) << ms(Ms(s->replyTimes.LargestUs())) << '\n';
}

} // namespace

MonitorSettings MonitorSettingsOf(const Options& o)
{
    MonitorSettings s;
    s.port = o.port;
    s.from = o.from;
    s.save = o.save;
    s.line = o.line;
    s.connectTimeoutMs = o.connectTimeoutMs;
    s.replyTimeoutMs = o.replyTimeoutMs;
    s.unit = o.unit;
    if (o.stationTo >= 0)
        s.modules = std::make_pair(o.stationFrom, o.stationTo);
    if (o.stationGiven)
        s.station = o.station;
    s.count = o.count;
    s.durationS = o.durationS;
    s.reconnect = !o.noReconnect;
    s.replyTimes = o.stats;
    return s;
}

MonitorEnd RunMonitor(const MonitorSettings& settings, const std::atomic<bool>& interrupted, const MonitorTold& told)
{
    return Monitor(settings, interrupted, told, MonitorClock{}).Run();
}

int CmdMonitor(Context& c)
{
    if (!c.o.from.empty() && c.o.port.empty() == false)
        throw UsageError{"monitor: --from reads a capture; give it without --port"};
    if (c.o.from.empty() && c.o.port.empty())
        throw UsageError{"monitor needs --port (a line to listen to) or --from FILE.pcap (a capture)"};
    std::error_code ec;
    if (!c.o.from.empty() && !c.o.save.empty()
        && (c.o.from == c.o.save || std::filesystem::equivalent(c.o.from, c.o.save, ec)))
        throw UsageError{"monitor: --save " + c.o.save + " would overwrite the capture --from reads"};
    // Records on stdout, one line each (flushed once a read is decoded, not a line at a time);
    // the rest on stderr.
    const MonitorEnd end = RunMonitor(MonitorSettingsOf(c.o), c.interrupted, [&c](const MonitorEvent& e) {
        switch (e.kind) {
        case MonitorEvent::Kind::Record:
            if (c.o.json)
                WriteJson(c.out, e.record, true);
            else
                c.out << e.record.value("time", "") << "  " << e.record.value("text", "") << '\n';
            break;
        case MonitorEvent::Kind::Heard: c.out.flush(); break;
        case MonitorEvent::Kind::Listening: c.err << "kv31ctl: listening on " << e.port << "\n" << std::flush; break;
        case MonitorEvent::Kind::Lost: SayLost(c.err, e.port, e.why); break;
        case MonitorEvent::Kind::Back: SayBack(c.err, e.port); break;
        case MonitorEvent::Kind::Unopened:
        case MonitorEvent::Kind::Failed: c.err << "kv31ctl: " << e.why << '\n'; break;
        }
        return static_cast<bool>(c.out);
    });
    if (!end.ran)
        return end.code;
    c.out.flush();
    Summary(c, end);
    if (!c.out)
        return kOutput;
    return end.code;
}

} // namespace ctl
