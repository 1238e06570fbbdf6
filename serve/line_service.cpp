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

std::int64_t UnixMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    if (!m_options.port.empty())
        if (const int e = OpenSession(m_settings, why))
            return e;
    m_ticker = std::thread([this] { Tick(); });
    return ctl::kOk;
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
        m_history.Add(end - (n - i) * 50, series, {5 + std::sin(x / 100), 2.5, 0, 21.5 + x / n});
    }
}

LineView LineService::View() const
{
    LineView v;
    std::lock_guard lock(m_mutex);
    v.settings = m_settings;
    v.state = m_state;
    v.unit = m_unit;
    v.session = m_session.load() != nullptr;
    v.trend = m_trend;
    v.counters = m_counts;
    v.latest = m_latest;
    v.latestMs = m_latestMs;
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
    if (m_session.load())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    switch (m_state) {
    case LineState::Listening: return "the bus monitor listens: nothing is sent until it stops (POST /api/listen {\"on\": false})";
    case LineState::Lost:
    case LineState::Reconnecting: return m_settings.port + ": the adapter is lost; trying to open it again";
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

void LineService::PublishState()
{
    if (m_hub.Streams() > 0)
        m_hub.PublishText("state", ctl::JsonText(StateJson(View()), true));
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
    s.engine().onFrame = [this](bool sent, const Bytes& wire, const modbus::Frame& request, const modbus::Frame* reply, const Bytes& received) {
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
        s = std::make_unique<ctl::Session>(settings, m_null->out, m_interrupted, nullptr);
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
    }
    Apply(LineEvent::Opened);
    PublishState(); // the settings may be new though the state stays open
    return ctl::kOk;
}

void LineService::CloseSession()
{
    ctl::Session* s = m_session.exchange(nullptr);
    if (s) {
        std::lock_guard lock(m_mutex);
        Add(m_closedCounts, s->engine().stats());
        m_counts = m_closedCounts;
    }
    m_owned.reset();
}

int LineService::Connect(const ctl::SessionSettings& settings, std::string& why)
{
    if (View().state == LineState::Listening) {
        why = kMonitorHasThePort;
        return ctl::kPortError;
    }
    CloseSession();
    const int e = OpenSession(settings, why);
    if (e)
        Apply(LineEvent::Closed);
    return e;
}

int LineService::Disconnect(std::string& why)
{
    if (View().state == LineState::Listening) {
        why = kMonitorHasThePort;
        return ctl::kPortError;
    }
    bool wasRunning = false;
    {
        std::lock_guard lock(m_mutex);
        wasRunning = m_trend.has_value();
        m_trend.reset();
        m_settings.port.clear();
    }
    if (wasRunning)
        TrendGapAt(UnixMs(), TrendGap::Stopped, "");
    CloseSession();
    Apply(LineEvent::Closed);
    PublishState();
    return ctl::kOk;
}

void LineService::Told(int code)
{
    Account();
    switch (code) {
    case ctl::kOk:
    case ctl::kException:
    case ctl::kVerify: Apply(LineEvent::Answered); break;
    case ctl::kNoReply: Apply(LineEvent::NoReply); break;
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
    const bool wasOpen = m_session.load() != nullptr;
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
    ctl::Session* s = m_session.load();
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
