#include "line_service.h"

#include "answers.h"

#include "monitor.h"
#include "wall_clock.h"

#include "meaning.h"
#include "numbers.h"

#include <algorithm>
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
    {
        std::lock_guard lock(m_mutex);
        m_trend = std::move(plan);
    }
    m_wake.notify_all();
    PublishState();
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
    {
        std::lock_guard lock(m_mutex);
        m_trend.reset();
        m_settings.port.clear();
    }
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

// The trend's one reading (on the poll lane): values, or the reason as a gap.
void LineService::TrendReading()
{
    m_trendQueued = false;
    std::optional<TrendPlan> plan;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == LineState::Listening)
            return;
        plan = m_trend;
    }
    if (!plan)
        return;
    const std::int64_t at = UnixMs();
    Json reading{{"time", ctl::UtcTimestamp(at)}, {"time_ms", SinceStart()}};
    ctl::Session* s = m_session.load();
    if (!s) {
        reading["error"] = WhyNoLine().value_or("no port is open");
        Publish("reading", reading);
        return;
    }
    // The gauges take each value as a number in its unit, from the register's word.
    std::vector<TrendValue> latest;
    const ctl::ValuesRead r = ctl::ReadValues(*s, plan->names, plan->unit, [&](const ctl::Parameter& p, std::uint16_t raw) {
        if (const auto v = kv31::NumericValue(p, raw, plan->unit))
            latest.push_back({p.name, *v, TrendUnit(p, plan->unit)});
    });
    Told(r.code);
    if (r.code == ctl::kOk || r.code == ctl::kException) {
        Json units = Json::object();
        for (const ctl::Parameter* p : plan->names)
            units[p->name] = TrendUnit(*p, plan->unit);
        reading["values"] = r.json;
        reading["units"] = units;
        std::lock_guard lock(m_mutex);
        m_latest = std::move(latest);
        m_latestMs = at;
    }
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
