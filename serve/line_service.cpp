#include "line_service.h"

#include "answers.h"

#include "monitor.h"
#include "wall_clock.h"

#include "meaning.h"
#include "numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <streambuf>

namespace serve {

namespace {

constexpr std::size_t kTrafficFrames = 1000;
constexpr const char* kMonitorHasThePort = "the bus monitor listens: stop it first";
constexpr int kRetryMs = 1000;
// An armed reset is written again this long after the module refused it (its window is 2 s
// after a start: a few attempts land in it).
constexpr int kResetEveryMs = 250;
// After a restart or a reset, the module is asked where it now answers this many times (each
// with the session's timeout and retries) before the line is called silent.
constexpr int kFollowAttempts = 3;

std::int64_t UnixMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The exchanges of a session that got no answer: timed out, cut or corrupted, or mismatched.
long Failures(ctl::Session& s)
{
    const kv31::LinkStats& n = s.engine().stats();
    return n.timeouts + n.corrupted + n.mismatched;
}

void Add(LineCounters& to, const kv31::LinkStats& s)
{
    to.requests += s.requests;
    to.replies += s.answers + s.exceptions;
    to.exceptions += s.exceptions;
    to.timeouts += s.timeouts;
    to.crcErrors += s.corrupted;
    to.mismatched += s.mismatched;
    to.retries += s.retries;
    to.replyMs.Merge(s.replyMs);
}

// A value's unit in the trend: outputs in the trend's unit, the rest in their own.
std::string TrendUnit(const ctl::Parameter& p, ctl::Unit unit)
{
    return p.kind == ctl::Kind::Output && unit != ctl::Unit::Raw ? UnitWord(unit) : p.unit;
}

} // namespace

// A stream that swallows what is written.
class ServeNullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct LineService::NullStreams {
    ServeNullBuffer buffer;
    std::ostream out{&buffer};
};

LineService::LineService(const ctl::Options& options, const std::atomic<bool>& interrupted, web::JobQueue& queue, web::EventHub& hub)
    : m_options(options)
    , m_interrupted(interrupted)
    , m_queue(queue)
    , m_hub(hub)
    , m_describer({}, options.unit)
    , m_traffic(kTrafficFrames)
    , m_recorder(options.recordDir)
    , m_null(std::make_unique<NullStreams>())
{
    m_settings = ctl::SettingsOf(options);
    m_settings.verbose = false;
    m_unit = options.unit;
}

LineService::~LineService()
{
    Stop();
}

int LineService::Start(std::string& why)
{
    FillHistoryForBench();
    if (m_options.listenOnly) {
        if (m_options.port.empty()) {
            why = "--listen-only: give the port to listen to with --port";
            return ctl::kUsage;
        }
        try {
            ctl::ChoosePort(m_settings.port);
        } catch (const ctl::UsageError& e) {
            why = e.what;
            return ctl::kUsage;
        }
        // Nothing goes on the line: the bus monitor has the port from the start.
        Apply(LineEvent::ListenStarted);
        StartMonitor(m_settings);
    } else if (!m_options.port.empty()) {
        if (const int e = OpenSession(m_settings, why))
            return e;
    }
    m_ticker = std::thread([this] { Tick(); });
    return ctl::kOk;
}

void LineService::Interrupt()
{
    m_sessionStop = true;
}

void LineService::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
    StopMonitor();
}

// kv31bench measures the server's memory with a full history: KV31_BENCH_TREND_FILL=N puts N
// readings of four values, 50 ms apart and ending now, into the history at start, through the
// same calls a trend's readings take.
void LineService::FillHistoryForBench()
{
    const char* text = std::getenv("KV31_BENCH_TREND_FILL");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    if (n <= 0)
        return;
    const std::vector<TrendSeries> series = {{"output1", "V"}, {"output2", "V"}, {"power-on1", "V"}, {"temperature", "°C"}};
    const std::int64_t end = UnixMs();
    std::lock_guard lock(m_trendMutex);
    for (long i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        m_history.Add(end - (n - i) * 50, series, {5 + std::sin(x / 100), 2.5, 0, 21.5 + x / static_cast<double>(n)});
    }
}

LineView LineService::View() const
{
    LineView v;
    std::lock_guard lock(m_mutex);
    v.settings = m_settings;
    v.state = m_state;
    v.unit = m_unit;
    v.session = m_session.load() != nullptr && !m_closing;
    v.trend = m_trend;
    v.counters = m_counts;
    v.latest = m_latest;
    v.latestMs = m_latestMs;
    v.otherMaster = m_otherMaster;
    v.resetArmed = m_resetArmed;
    return v;
}

std::vector<std::string> LineService::Traffic() const
{
    std::vector<TrafficRing::Kept> frames;
    {
        std::lock_guard lock(m_mutex);
        frames = m_traffic.Frames();
    }
    // Frames that no stream listened to are written now, off the lock.
    std::vector<std::string> texts;
    texts.reserve(frames.size());
    for (TrafficRing::Kept& f : frames)
        texts.push_back(f.text.empty() ? FrameText(f.record, m_describer) : std::move(f.text));
    return texts;
}

std::optional<std::string> LineService::WhyNoLine() const
{
    std::lock_guard lock(m_mutex);
    if (m_session.load() && !m_closing)
        return std::nullopt;
    switch (m_state) {
    case LineState::Listening: return "the bus monitor listens: nothing is sent until it stops (POST /api/listen {\"on\": false})";
    case LineState::Lost:
    case LineState::Reconnecting:
        return m_settings.port + (ctl::ChoosePort(m_settings.port).gateway ? ": the gateway is lost" : ": the adapter is lost")
             + "; trying to open it again";
    default: return "no port is open (POST /api/connect, or start kv31ctl serve with --port)";
    }
}

void LineService::SetTrend(std::optional<TrendPlan> plan)
{
    const bool stopped = !plan;
    bool wasRunning = false;
    {
        std::lock_guard lock(m_mutex);
        wasRunning = m_trend.has_value();
        m_trend = std::move(plan);
    }
    if (stopped && wasRunning)
        TrendGapAt(UnixMs(), TrendGap::Stopped, "");
    m_wake.notify_all();
    PublishState();
}

void LineService::AppendTrendHistory(std::string& out) const
{
    std::lock_guard lock(m_trendMutex);
    m_history.AppendSegments(out);
}

void LineService::ClearTrendHistory()
{
    std::lock_guard lock(m_trendMutex);
    m_history.Clear();
}

Json LineService::Recording() const
{
    std::lock_guard lock(m_trendMutex);
    return m_recorder.ToJson();
}

bool LineService::StartRecording(std::string& why)
{
    // The module's ID names the file; a module that does not answer leaves it unknown.
    std::string id = "unknown";
    if (ctl::Session* s = m_session.load()) {
        std::uint16_t raw = 0;
        if (const ctl::Parameter* p = ctl::FindParameter("id"); p && s->Read(*p, raw) == ctl::kOk)
            id = std::to_string(raw);
    }
    bool ok = false;
    {
        std::lock_guard lock(m_trendMutex);
        ok = m_recorder.Start(id, why);
    }
    if (ok)
        Publish("record", Recording());
    return ok;
}

void LineService::StopRecording()
{
    {
        std::lock_guard lock(m_trendMutex);
        m_recorder.Stop();
    }
    Publish("record", Recording());
}

void LineService::TrendGapAt(std::int64_t unixMs, TrendGap why, const std::string& error)
{
    bool recordingEnded = false;
    {
        std::lock_guard lock(m_trendMutex);
        m_history.AddGap(unixMs, why);
        const bool on = m_recorder.On();
        m_recorder.AddGap(unixMs, why);
        recordingEnded = on && !m_recorder.On();
    }
    if (recordingEnded)
        Publish("record", Recording());
    Json reading{{"time", ctl::UtcTimestamp(unixMs)}, {"time_ms", SinceStart()}, {"gap", GapWord(why)}};
    if (!error.empty())
        reading["error"] = error;
    Publish("reading", reading);
}

bool LineService::Submit(std::function<void()> job)
{
    return m_queue.Submit(std::move(job));
}

void LineService::Publish(const std::string& type, const Json& value)
{
    if (m_hub.Streams() > 0)
        m_hub.PublishText(type, ctl::JsonText(value, true));
}

std::int64_t LineService::SinceStart() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started).count();
}

kv31::ModuleKeys LineService::Keys() const
{
    // A warning about the settings is the command line's to give: serve answers with the keys.
    return ctl::Keys(m_options, m_null->out);
}

// A `state` event whenever any field of the state document changed since the last one (the
// counters aside: they change with every exchange, and GET /api/state has them).
void LineService::PublishState()
{
    // Compared even while no stream is open: a stream opened later is told of what changes
    // from what it was given.
    std::lock_guard publishing(m_publishing);
    Json state = StateJson(View());
    Json facts = state;
    facts.erase("counters");
    std::string key = ctl::JsonText(facts, true);
    if (key == m_lastState)
        return;
    m_lastState = std::move(key);
    if (m_hub.Streams() > 0)
        m_hub.PublishText("state", ctl::JsonText(state, true));
}

void LineService::Apply(LineEvent event)
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (const auto next = Next(m_state, event); next && *next != m_state) {
            m_state = *next;
            changed = true;
        }
    }
    if (changed)
        PublishState();
}

ctl::Session* LineService::Session()
{
    bool closing = false;
    {
        std::lock_guard lock(m_mutex);
        closing = m_closing;
    }
    if (closing)
        CloseSession();
    return m_session.load();
}

int LineService::Close(std::string& why)
{
    bool wasRunning = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == LineState::Listening) {
            why = kMonitorHasThePort;
            return ctl::kPortError;
        }
        wasRunning = m_trend.has_value();
        m_trend.reset();
        m_settings.port.clear();
        m_state = LineState::Closed;
        m_resetArmed = false;
        m_closing = m_session.load() != nullptr;
    }
    if (wasRunning)
        TrendGapAt(UnixMs(), TrendGap::Stopped, "");
    // The exchange under way ends within a slice, and the job it belongs to with it.
    if (m_closing)
        m_sessionStop = true;
    m_wake.notify_all();
    PublishState();
    return ctl::kOk;
}

void LineService::Account()
{
    ctl::Session* s = m_session.load();
    std::lock_guard lock(m_mutex);
    m_counts = m_closedCounts;
    if (s)
        Add(m_counts, s->engine().stats());
}

// Every frame the engine sends or receives: kept for GET /api/traffic, and an event.
void LineService::HookFrames(ctl::Session& s)
{
    m_seenFailures = Failures(s);
    s.engine().onFrame = [this, &s](bool sent, const Bytes& wire, const modbus::Frame& request, const modbus::Frame* reply, const Bytes& received) {
        // The line's state follows each exchange as it goes, not only at the end of a job: a
        // request sent after one that got no answer (a retry, the next value of many) tells of
        // the silence at once, and a reply of the module's answer.
        if (sent) {
            if (NewFailure(s))
                Apply(LineEvent::NoReply);
        } else if (reply) {
            Apply(LineEvent::Answered);
        }
        // The meaning reads the request and the reply in RTU form, whatever the transport.
        KeepFrame(FrameRecord{UnixMs(), SinceStart(), sent, wire, modbus::EncodeRtu(request),
                              sent ? Bytes{} : reply ? modbus::EncodeRtu(*reply) : received});
    };
}

void LineService::KeepFrame(FrameRecord frame)
{
    if (m_hub.Streams() == 0) {
        // Nobody listens: the frame is written as JSON only if a tab asks for the traffic.
        std::lock_guard lock(m_mutex);
        m_traffic.Keep(std::move(frame), {});
        return;
    }
    const std::string text = FrameText(frame, m_describer);
    {
        std::lock_guard lock(m_mutex);
        m_traffic.Keep({}, text);
    }
    m_hub.PublishText("frame", text);
}

int LineService::OpenSession(const ctl::SessionSettings& settings, std::string& why)
{
    std::unique_ptr<ctl::Session> s;
    try {
        s = std::make_unique<ctl::Session>(settings, m_null->out, m_sessionStop, nullptr);
    } catch (const ctl::UsageError& e) {
        why = e.what;
        return ctl::kUsage;
    }
    if (const int e = s->Open(&why))
        return e;
    HookFrames(*s);
    m_owned = std::move(s);
    m_session = m_owned.get();
    {
        std::lock_guard lock(m_mutex);
        m_settings = settings;
        if (std::find(m_opened.begin(), m_opened.end(), settings.port) == m_opened.end())
            m_opened.push_back(settings.port);
        m_closing = false;
    }
    Apply(LineEvent::Opened);
    PublishState(); // the settings may be new though the state stays open
    return ctl::kOk;
}

void LineService::CloseSession()
{
    ctl::Session* s = m_session.exchange(nullptr);
    {
        std::lock_guard lock(m_mutex);
        if (s) {
            Add(m_closedCounts, s->engine().stats());
            m_counts = m_closedCounts;
        }
        m_closing = false;
    }
    m_owned.reset();
    if (!m_interrupted)
        m_sessionStop = false;
}

int LineService::Connect(const ctl::SessionSettings& settings, std::string& why)
{
    if (View().state == LineState::Listening) {
        why = kMonitorHasThePort;
        return ctl::kPortError;
    }
    CloseSession();
    {
        // Another line (or the same one asked anew): whatever was heard on the old one is not
        // this one's, and an armed reset was for the module there.
        std::lock_guard lock(m_mutex);
        m_otherMaster = false;
        m_resetArmed = false;
    }
    const int e = OpenSession(settings, why);
    if (e)
        Apply(LineEvent::Closed);
    return e;
}

bool LineService::NewFailure(ctl::Session& s)
{
    const long failures = Failures(s);
    if (failures <= m_seenFailures)
        return false;
    m_seenFailures = failures;
    return true;
}

void LineService::Told(int code)
{
    Account();
    switch (code) {
    case ctl::kOk:
    case ctl::kException:
    case ctl::kVerify: Apply(LineEvent::Answered); break;
    case ctl::kNoReply:
        // The job's first failure: silent only when its last exchange got no answer (one
        // answered after it has told the line is open).
        if (ctl::Session* s = m_session.load(); !s || NewFailure(*s))
            Apply(LineEvent::NoReply);
        break;
    case ctl::kPortError:
        // The adapter went away: the port is given up (and its lock), and opened again by the
        // retries once it is back.
        CloseSession();
        Apply(LineEvent::PortFailed);
        m_wake.notify_all();
        break;
    default: break;
    }
}

std::optional<ctl::ScanResult> LineService::Scan(const ctl::Options& options, const ctl::ScanTold& step, std::string& why)
{
    if (View().state == LineState::Listening) {
        why = kMonitorHasThePort;
        return std::nullopt;
    }
    const ctl::SessionSettings settings = View().settings;
    const bool wasOpen = Session() != nullptr;
    CloseSession();
    auto reopen = [&] {
        std::string failed;
        if (wasOpen && OpenSession(settings, failed) != ctl::kOk)
            Apply(LineEvent::PortFailed);
    };
    ctl::ScanResult r;
    try {
        r = ctl::ScanModules(options, m_interrupted, nullptr, step);
    } catch (...) {
        reopen();
        throw;
    }
    reopen();
    return r;
}

int LineService::Listen(bool on, std::string& why)
{
    const LineView v = View();
    const bool listening = v.state == LineState::Listening;
    if (on == listening)
        return ctl::kOk;
    if (on) {
        if (v.settings.port.empty()) {
            why = *WhyNoLine();
            return ctl::kPortError;
        }
        {
            std::lock_guard lock(m_mutex);
            m_resetArmed = false; // nothing is sent while listening
        }
        CloseSession();
        Apply(LineEvent::ListenStarted);
        StartMonitor(v.settings);
        return ctl::kOk;
    }
    StopMonitor();
    // The port opened for requests again; one that cannot be is lost, and tried again.
    if (const int e = OpenSession(v.settings, why)) {
        Apply(LineEvent::PortFailed);
        m_wake.notify_all();
        return e;
    }
    return ctl::kOk;
}

void LineService::HeardAnotherMaster()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_otherMaster)
            return;
        m_otherMaster = true;
    }
    PublishState();
}

void LineService::Follow(const ctl::SessionSettings& settings)
{
    {
        // Set first: a port that cannot be opened now is tried again where the module answers.
        std::lock_guard lock(m_mutex);
        m_settings = settings;
    }
    CloseSession();
    std::string why;
    if (OpenSession(settings, why) != ctl::kOk) {
        Apply(LineEvent::PortFailed);
        m_wake.notify_all();
        return;
    }
    // A module takes a moment to start: asked a few times before it counts as silent.
    const ctl::Parameter& id = *ctl::FindParameter("id");
    int code = ctl::kNoReply;
    for (int i = 0; i < kFollowAttempts && code == ctl::kNoReply; ++i) {
        ctl::Session* s = Session();
        if (!s)
            return;
        std::uint16_t value = 0;
        code = s->Read(id, value);
    }
    Told(code);
}

int LineService::Restart(std::string& why, Whereabouts& where)
{
    ctl::Session* s = Session();
    if (!s) {
        why = WhyNoLine().value_or("no port is open");
        return ctl::kPortError;
    }
    const kv31::ModuleKeys keys = Keys();
    const ctl::SessionSettings was = s->Settings();
    // Where it will answer, read before the restart as kv31ctl restart reads it (a write to
    // station 0 has no reply to read anything from).
    const ctl::NextStart next = was.station == kv31::kBroadcastStation ? ctl::NextStart{} : ctl::ReadNextStart(*s);
    if (next.code != ctl::kOk) {
        Told(next.code);
        why = "restart: no answer at " + s->Where() + " to the reading of its line settings; nothing was sent";
        return next.code;
    }
    const int code = s->Write("restart", kv31::kRegRestart, keys.restart, &why);
    Told(code);
    if (code != ctl::kOk) {
        why = "restart: " + why;
        return code;
    }
    ctl::SessionSettings to = was;
    where.station = was.station;
    where.line = was.line;
    // A broadcast restart: nothing was read, and no module answers station 0 to be followed.
    if (was.station == kv31::kBroadcastStation)
        return ctl::kOk;
    if (next.station)
        to.station = *next.station;
    // A gateway's serial side keeps its own rate and framing: only the station follows there.
    if (next.line && !s->ThroughGateway())
        to.line = *next.line;
    where.station = to.station;
    where.line = to.line;
    where.moved = to.station != was.station || to.line != was.line;
    where.text = ctl::NowAnswersText(*s, next);
    {
        // The state says where the module will answer while it restarts.
        std::lock_guard lock(m_mutex);
        m_settings = to;
    }
    Apply(LineEvent::RestartStarted);
    Follow(to);
    return ctl::kOk;
}

int LineService::ArmReset(bool on, std::string& why)
{
    if (on) {
        if (const auto no = WhyNoLine()) {
            why = *no;
            return ctl::kPortError;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_resetArmed)
                return ctl::kOk;
            m_resetArmed = true;
            m_resetAttempts = 0;
        }
        m_wake.notify_all();
        PublishState();
        return ctl::kOk;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_resetArmed)
            return ctl::kOk;
        m_resetArmed = false;
    }
    EndReset(Json{{"end", true}, {"ok", false}, {"cancelled", true}});
    return ctl::kOk;
}

void LineService::EndReset(Json end)
{
    {
        std::lock_guard lock(m_mutex);
        m_resetArmed = false;
        end["attempts"] = m_resetAttempts;
    }
    Publish("reset", end);
    PublishState();
}

// One attempt of an armed reset (on the poll lane): taken, refused (the module's window is
// shut: exception 3) or unanswered (the module is off) and tried again, or ended by a failure.
void LineService::ResetAttempt()
{
    m_resetQueued = false;
    int attempt = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_resetArmed)
            return;
        attempt = ++m_resetAttempts;
    }
    ctl::Session* s = Session();
    if (!s)
        return EndReset(Json{{"end", true}, {"ok", false}, {"error", WhyNoLine().value_or("no port is open")}});
    std::string why;
    const int code = s->Write("reset", kv31::kRegReset, Keys().reset, &why);
    Told(code);
    {
        // Cancelled while the attempt was on the line: its outcome is not told.
        std::lock_guard lock(m_mutex);
        if (!m_resetArmed)
            return;
    }
    if (code == ctl::kOk) {
        // The module answers at 9600 8N1, station 1 from now on (a gateway's serial side keeps
        // its own framing): the line follows it there.
        ctl::SessionSettings to = s->Settings();
        to.station = 1;
        if (!s->ThroughGateway())
            to.line = kv31::LineSettings{};
        EndReset(Json{{"end", true}, {"ok", true}, {"station", to.station}, {"baud", to.line.rate},
                      {"parity", std::string(kv31::NameOf(to.line.parity))}, {"stop", to.line.stopBits == kv31::StopBits::Two ? 2 : 1}});
        Follow(to);
        return;
    }
    const bool refused = code == ctl::kException && s->Last().exceptionCode == 3;
    if (refused || code == ctl::kNoReply) {
        Publish("reset", Json{{"attempts", attempt}, {"last", refused ? "refused" : "no reply"}});
        return;
    }
    EndReset(Json{{"end", true}, {"ok", false}, {"error", "reset: " + why}});
}

// The trend's one reading (on the poll lane): values, or the reason as a gap; kept, recorded
// and told as a `reading` event.
void LineService::TrendReading()
{
    m_trendQueued = false;
    std::optional<TrendPlan> plan;
    LineState state;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == LineState::Listening)
            return;
        plan = m_trend;
        state = m_state;
    }
    if (!plan)
        return;
    const std::int64_t at = UnixMs();
    ctl::Session* s = Session();
    if (!s) {
        TrendGapAt(at, state == LineState::Lost || state == LineState::Reconnecting ? TrendGap::Lost : TrendGap::NoReply,
                   WhyNoLine().value_or("no port is open"));
        return;
    }
    // Each value in its own unit: the words read once, then shown and kept in that unit.
    std::vector<std::optional<std::uint16_t>> words(plan->names.size());
    const ctl::ValuesRead r = ctl::ReadValues(*s, plan->names, ctl::Unit::Raw, [&](const ctl::Parameter& p, std::uint16_t raw) {
        for (std::size_t i = 0; i < plan->names.size(); ++i)
            if (plan->names[i] == &p && !words[i]) {
                words[i] = raw;
                break;
            }
    });
    Told(r.code);
    if (r.code != ctl::kOk && r.code != ctl::kException) {
        TrendGapAt(at, r.code == ctl::kPortError ? TrendGap::Lost : TrendGap::NoReply, r.why);
        return;
    }
    Json reading{{"time", ctl::UtcTimestamp(at)}, {"time_ms", SinceStart()}};
    Json values = r.json;
    Json units = Json::object();
    std::vector<TrendSeries> series;
    std::vector<double> numbers;
    std::vector<TrendValue> latest;
    for (std::size_t i = 0; i < plan->names.size(); ++i) {
        const ctl::Parameter& p = *plan->names[i];
        const ctl::Unit unit = plan->UnitAt(i);
        const std::string word = TrendUnit(p, unit);
        units[p.name] = word;
        series.push_back({p.name, word});
        std::optional<double> number;
        if (words[i]) {
            values[p.name] = ctl::JsonValue(p, *words[i], unit);
            number = kv31::NumericValue(p, *words[i], unit);
        }
        numbers.push_back(number.value_or(std::nan("")));
        if (number)
            latest.push_back({p.name, *number, word});
    }
    reading["values"] = values;
    reading["units"] = units;
    {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(latest);
        m_latestMs = at;
    }
    bool recordingMoved = false; // a new file, or the recording ended by a failure
    {
        std::lock_guard lock(m_trendMutex);
        // A trend stopped while this reading was under way has its stop kept already: the
        // reading, older than the stop, is dropped rather than kept after it.
        {
            std::lock_guard line(m_mutex);
            if (!m_trend)
                return;
        }
        m_history.Add(at, series, numbers);
        const std::string file = m_recorder.Path();
        const bool on = m_recorder.On();
        m_recorder.Add(at, series, numbers);
        recordingMoved = m_recorder.Path() != file || m_recorder.On() != on;
    }
    if (recordingMoved)
        Publish("record", Recording());
    if (r.code != ctl::kOk)
        reading["error"] = r.why;
    Publish("reading", reading);
}

// A lost adapter: the same port opened again (on the poll lane), once a second.
void LineService::Retry()
{
    m_retryQueued = false;
    const LineView v = View();
    if (v.state != LineState::Lost && v.state != LineState::Reconnecting)
        return;
    Apply(LineEvent::RetryStarted);
    std::string why;
    if (OpenSession(v.settings, why) == ctl::kOk) {
        std::lock_guard lock(m_mutex);
        ++m_closedCounts.reconnects;
        ++m_counts.reconnects;
    }
}

// Submits the trend's readings at their interval and the retries of a lost adapter; at most
// one of each waits at a time, so a user's job waits behind at most one.
void LineService::Tick()
{
    auto nextReading = Clock::now();
    auto nextRetry = Clock::now();
    auto nextReset = Clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = Clock::now();
        auto until = now + std::chrono::milliseconds(kRetryMs);
        if (m_trend && m_state != LineState::Listening) {
            const auto interval = std::chrono::milliseconds(m_trend->intervalMs);
            if (now >= nextReading) {
                if (!m_trendQueued.exchange(true) && !m_queue.Submit([this] { TrendReading(); }, web::Lane::Poll))
                    m_trendQueued = false;
                nextReading += interval;
                if (nextReading < now)
                    nextReading = now + interval;
            }
            until = std::min(until, nextReading);
        }
        if (m_resetArmed && m_state != LineState::Listening) {
            if (now >= nextReset) {
                if (!m_resetQueued.exchange(true) && !m_queue.Submit([this] { ResetAttempt(); }, web::Lane::Poll))
                    m_resetQueued = false;
                nextReset = now + std::chrono::milliseconds(kResetEveryMs);
            }
            until = std::min(until, nextReset);
        }
        if (m_state == LineState::Lost || m_state == LineState::Reconnecting) {
            if (now >= nextRetry) {
                if (!m_retryQueued.exchange(true) && !m_queue.Submit([this] { Retry(); }, web::Lane::Poll))
                    m_retryQueued = false;
                nextRetry = now + std::chrono::milliseconds(kRetryMs);
            }
            until = std::min(until, nextRetry);
        } else {
            nextRetry = now + std::chrono::milliseconds(kRetryMs);
        }
        m_wake.wait_until(lock, until);
    }
}

std::vector<std::string> LineService::PortsOpened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void LineService::StopMonitor()
{
    m_monitorStop = true;
    if (m_monitor.joinable())
        m_monitor.join();
    m_monitorStop = false;
}

// The bus monitor on the line's port, on a thread of its own, as kv31ctl monitor --json runs
// it: each record an event, as monitor --json prints it; the port's loss and return too.
void LineService::StartMonitor(const ctl::SessionSettings& settings)
{
    m_monitored.Clear();
    m_monitor = std::thread([this, settings] {
        ctl::MonitorSettings m = ctl::MonitorSettingsOf(m_options);
        m.port = settings.port;
        m.line = settings.line;
        m.from.clear();
        m.save.clear();
        m.count = -1;
        m.durationS = -1;
        m.station.reset();
        m.replyTimes = false;
        Json end{{"end", true}};
        try {
            ctl::RunMonitor(m, m_monitorStop, [this, &end](const ctl::MonitorEvent& e) {
                switch (e.kind) {
                case ctl::MonitorEvent::Kind::Record:
                    m_monitored.Keep(e.record);
                    // A request on the line while serve sends nothing: another master's.
                    if (e.record.contains("request"))
                        HeardAnotherMaster();
                    Publish("monitor", e.record);
                    break;
                case ctl::MonitorEvent::Kind::Lost: Publish("monitor", Json{{"kind", "lost"}, {"port", e.port}, {"error", e.why}}); break;
                case ctl::MonitorEvent::Kind::Back: Publish("monitor", Json{{"kind", "back"}, {"port", e.port}}); break;
                case ctl::MonitorEvent::Kind::Unopened:
                case ctl::MonitorEvent::Kind::Failed: end["error"] = e.why; break;
                default: break;
                }
                return true;
            });
        } catch (const ctl::UsageError& e) {
            end["error"] = e.what;
        }
        if (!m_monitorStop)
            Publish("monitor", end);
    });
}

} // namespace serve
