/*
 * Keeps serve's line behind a Line: the session, owned on the job worker; a state string
 * ("closed", "open", "silent", "lost", "reconnecting") sent as `state` events; the last frames;
 * the trend; and the bus monitor thread. Routes check each request on the server thread, then
 * submit the work to the queue, and each job checks line.session again because the session may
 * have closed in between. Note turns each exchange's exit code into a state; on a port error it
 * drops the session so the ticker's retries reopen it. OpenLine must run before the routes are
 * used, and StopLine ends the ticker and the monitor.
 */
#include "serve_api.h"

#include "json.h"
#include "ports.h"
#include "settings_file.h"
#include "values.h"
#include "wall_clock.h"
#include "writes.h"

#include "json_reader.h"
#include "meaning.h"
#include "numbers.h"
#include "text.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

namespace ctl {

// A stream that swallows what is written (the messages a session writes as it goes: each
// route answers with its own).
class ServeNullBuffer : public std::streambuf {
protected:
    // Every character is taken and dropped, so writes to this stream never fail.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

namespace {

using Clock = std::chrono::steady_clock;

// GET /api/traffic keeps at most this many frames, dropping the oldest first.
constexpr std::size_t kTrafficFrames = 1000;
// The interval between reopen attempts, and also the longest the ticker sleeps.
constexpr int kRetryMs = 1000;

// Hands each line written to it on as a `monitor` event (kv31ctl monitor --json's lines).
class EventLines : public std::streambuf {
public:
    EventLines(web::EventHub& hub, std::string type)
        : m_hub(hub)
        , m_type(std::move(type))
    {
    }

protected:
    // With no put area, every character written arrives here one at a time.
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        if (c == '\n') {
            // A newline ends the record; empty lines are not published.
            if (!m_line.empty())
                m_hub.PublishText(m_type, m_line);
            m_line.clear();
        } else if (m_line.size() < 64 * 1024) {
            m_line.push_back(traits_type::to_char_type(c));
        }
        return c;
    }

private:
    web::EventHub& m_hub;
    std::string m_type;
    std::string m_line;
};

} // namespace

// State shared by the routes, the job worker, the ticker and the monitor thread; Line holds it
// through a shared_ptr.
struct Live {
    Options options; // serve's own: keys, timeouts, a scan's and the monitor's defaults
    Context* context = nullptr;
    web::JobQueue* queue = nullptr;
    web::EventHub* hub = nullptr;
    // time_ms in frames and readings counts from here.
    Clock::time_point started = Clock::now();
    ServeNullBuffer nullBuffer;
    // Stream for jobs whose messages are not wanted.
    std::ostream null{&nullBuffer};
    // What the sessions write (the reason a port did not open); emptied as each exchange is
    // told, so it holds only the latest. Written and read on the worker only.
    std::ostringstream sessionErr;

    // std::mutex is not recursive, so StateJson and PublishState must never be called while it is
    // held.
    mutable std::mutex mutex; // guards what follows, and the line's settings
    std::string state = "closed";
    // While true there is no session: jobs that need the line are refused, and the trend is
    // paused.
    bool listening = false;
    std::deque<web::Json> traffic;
    // The trend: what is read and how often (no names: none runs).
    std::vector<const Parameter*> trendNames;
    Unit trendUnit = Unit::Raw;
    int trendMs = 1000;
    // Set under the mutex by StopLine; it ends Tick's loop.
    bool stopping = false;
    // Tick sleeps on this; a trend change, a loss or a stop wakes it early.
    std::condition_variable wake;

    // Each is true while one of its jobs waits in the queue; Tick sets it, and the job clears it
    // when it starts.
    std::atomic<bool> trendQueued{false}, retryQueued{false};
    std::thread ticker;
    std::thread monitor;
    // Passed to CmdMonitor as its interrupted flag, so setting it ends the monitor.
    std::atomic<bool> monitorStop{false};
};

namespace {

std::int64_t SinceStart(const Live& live)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - live.started).count();
}

// "2026-12-14T15:04:05.123Z"
std::string UtcNow()
{
    return UtcTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Any unit other than Volt and MilliAmp reads as "raw".
const char* UnitWord(Unit u)
{
    switch (u) {
    case Unit::Volt: return "V";
    case Unit::MilliAmp: return "mA";
    default: return "raw";
    }
}

web::Response JsonReply(const Json& value, int status = 200)
{
    web::Response r;
    r.status = status;
    r.body = JsonText(value, true);
    return r;
}

// A failed exchange's status: the module refused (or kept another value) 400, else the module
// silent or the line gone 503.
int StatusOfCode(int code)
{
    // kVerify counts as a refusal too: the module answered but kept another value.
    return code == kException || code == kVerify ? 400 : 503;
}

void PublishState(Line& line)
{
    line.live->hub->Publish("state", StateJson(line));
}

void SetState(Line& line, const std::string& state)
{
    {
        std::lock_guard lock(line.live->mutex);
        // Only a real change is published, so repeated codes send no events.
        if (line.live->state == state)
            return;
        line.live->state = state;
    }
    // Published after the lock is released, because StateJson takes the same lock again.
    PublishState(line);
}

// Every frame the engine sends or receives: an event, and kept for GET /api/traffic.
void HookFrames(Line& line, Session& s)
{
    Live& live = *line.live;
    // The describer is built once, with the line's unit at hook time, and the lambda keeps its own
    // copy.
    s.engine().onFrame = [&live, describer = monitor::Describer({}, line.unit)](bool sent, const Bytes& wire, const modbus::Frame& request,
                                                                                  const modbus::Frame* reply, const Bytes& received) {
        web::Json frame{{"time", UtcNow()},
                        {"time_ms", SinceStart(live)},
                        {"dir", sent ? "sent" : "received"},
                        {"hex", GetHEXString(wire)},
                        {"meaning", describer.FrameLine(modbus::EncodeRtu(request), sent ? Bytes{} : reply ? modbus::EncodeRtu(*reply) : received)}};
        {
            std::lock_guard lock(live.mutex);
            live.traffic.push_back(frame);
            // Trimmed under the lock; the event is published after the lock is released.
            if (live.traffic.size() > kTrafficFrames)
                live.traffic.pop_front();
        }
        live.hub->PublishText("frame", JsonText(frame, true));
    };
}

// Opens a session with these settings on the worker (or before it runs); kOk, or the exit
// code with the reason.
int OpenSession(Line& line, const SessionSettings& settings, std::string& why)
{
    Live& live = *line.live;
    // Emptied so that `why` holds only this open's messages.
    live.sessionErr.str("");
    std::unique_ptr<Session> s;
    try {
        // Settings the session refuses become kUsage rather than a port error.
        s = std::make_unique<Session>(settings, live.sessionErr, live.context->interrupted, nullptr);
    } catch (const UsageError& e) {
        why = e.what;
        return kUsage;
    }
    if (const int e = s->Open()) {
        // The session's message without its "kv31ctl: " prefix and trailing newlines: "kv31ctl:
        // busy\n" becomes "busy".
        why = live.sessionErr.str();
        if (why.rfind("kv31ctl: ", 0) == 0)
            why = why.substr(9);
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        return e;
    }
    // Hooked before the session is published, so every frame of the new session is seen.
    HookFrames(line, *s);
    // `owned` keeps the session alive, and `session` is the pointer the routes and jobs read.
    line.owned = std::move(s);
    line.session = line.owned.get();
    {
        std::lock_guard lock(live.mutex);
        // Settings are stored only once the open succeeds, so a failed open leaves the previous
        // ones for Retry and StateJson.
        line.settings = settings;
    }
    SetState(line, "open");
    return kOk;
}

void CloseSession(Line& line)
{
    // The pointer that others check becomes null before the session it names is destroyed.
    line.session = nullptr;
    line.owned.reset();
}

// The trend's one reading (on the poll lane): values, or the reason as a gap.
void TrendReading(Line& line)
{
    Live& live = *line.live;
    std::vector<const Parameter*> names;
    Unit unit;
    bool listening;
    {
        std::lock_guard lock(live.mutex);
        names = live.trendNames;
        unit = live.trendUnit;
        listening = live.listening;
    }
    // Cleared before reading, so Tick can queue the next reading while this one runs.
    live.trendQueued = false;
    // The trend may have stopped, or the monitor started, after this job was queued.
    if (names.empty() || listening)
        return;
    web::Json reading{{"time", UtcNow()}, {"time_ms", SinceStart(live)}};
    Session* s = line.session;
    if (!s) {
        // The gap carries NotOpen's own error text.
        reading["error"] = Json::parse(NotOpen(line).body).value("error", "no port is open");
        live.hub->PublishText("reading", JsonText(reading, true));
        return;
    }
    const ValuesRead r = ReadValues(*s, names, unit);
    Note(line, r.code);
    // A refusal (kException) still carries the values read and their units, next to its error.
    if (r.code == kOk || r.code == kException) {
        web::Json units = web::Json::object();
        for (const Parameter* p : names)
            units[p->name] = p->kind == Kind::Output && unit != Unit::Raw ? std::string(UnitWord(unit)) : p->unit;
        reading["values"] = r.json;
        reading["units"] = units;
    }
    if (r.code != kOk)
        reading["error"] = r.why;
    live.hub->PublishText("reading", JsonText(reading, true));
}

// A lost adapter: the same port opened again (on the poll lane), once a second.
void Retry(Line& line)
{
    Live& live = *line.live;
    // Cleared first, so Tick may queue the next retry if this one fails.
    live.retryQueued = false;
    SessionSettings settings;
    {
        std::lock_guard lock(live.mutex);
        // A connect or disconnect since this job was queued has changed the state, and then
        // nothing is retried.
        if (live.state != "lost" && live.state != "reconnecting")
            return;
        settings = line.settings;
    }
    SetState(line, "reconnecting");
    std::string why;
    // The result is ignored: on failure the state stays "reconnecting" and Tick queues another
    // attempt a second later.
    OpenSession(line, settings, why);
}

// Submits the trend's readings at their interval and the retries of a lost adapter; at most
// one of each waits at a time, so a user's job waits behind at most one.
void Tick(Line& line)
{
    Live& live = *line.live;
    auto nextReading = Clock::now();
    auto nextRetry = Clock::now();
    // The ticker holds the mutex except while it waits.
    std::unique_lock lock(live.mutex);
    while (!live.stopping) {
        const auto now = Clock::now();
        auto until = now + std::chrono::milliseconds(kRetryMs);
        if (!live.trendNames.empty() && !live.listening) {
            if (now >= nextReading) {
                // exchange(true) returns the flag's previous value, so a reading already waiting
                // is not queued twice; a full queue resets the flag so the next pass tries again.
                if (!live.trendQueued.exchange(true) && !live.queue->Submit([&line] { TrendReading(line); }, web::Lane::Poll))
                    live.trendQueued = false;
                // The next due time moves on from the last one, so readings keep their rhythm even
                // when a pass runs late.
                nextReading += std::chrono::milliseconds(live.trendMs);
                // When a pass falls more than an interval behind (due 1000 ms, interval 200 ms,
                // now 1500 ms gives 1200), it starts again from now (1700) rather than sending a
                // burst.
                if (nextReading < now)
                    nextReading = now + std::chrono::milliseconds(live.trendMs);
            }
            until = std::min(until, nextReading);
        }
        if (live.state == "lost" || live.state == "reconnecting") {
            if (now >= nextRetry) {
                if (!live.retryQueued.exchange(true) && !live.queue->Submit([&line] { Retry(line); }, web::Lane::Poll))
                    live.retryQueued = false;
                nextRetry = now + std::chrono::milliseconds(kRetryMs);
            }
            until = std::min(until, nextRetry);
        } else {
            // Outside a loss the retry's due time keeps moving ahead, so a new loss is retried
            // within a second, not at once.
            nextRetry = now + std::chrono::milliseconds(kRetryMs);
        }
        // Releases the mutex while waiting, until the nearer due time or a notify.
        live.wake.wait_until(lock, until);
    }
}

void StopMonitor(Line& line)
{
    Live& live = *line.live;
    // The flag ends the monitor, the join waits for it, and the reset lets the next monitor run.
    live.monitorStop = true;
    if (live.monitor.joinable())
        live.monitor.join();
    live.monitorStop = false;
}

// The bus monitor on the line's port, on a thread of its own, as kv31ctl monitor --json runs
// it: each record an event.
void StartMonitor(Line& line, const SessionSettings& settings)
{
    Live& live = *line.live;
    // Captures Live by reference and the settings by copy; StopMonitor must join the thread before
    // Live goes away.
    live.monitor = std::thread([&live, settings] {
        // Serve's options, pointed at the line's port and settings, with JSON output and some
        // fields reset; EventLines turns each JSON line into a `monitor` event.
        Options o = live.options;
        o.port = settings.port;
        o.line = settings.line;
        o.json = true;
        o.count = -1;
        o.durationS = -1;
        o.save.clear();
        o.from.clear();
        o.stats = false;
        o.stationGiven = false;
        EventLines lines(*live.hub, "monitor");
        std::ostream out(&lines);
        std::ostringstream err;
        // monitorStop is the monitor's interrupted flag, and no statistics book is given.
        Context c{o, out, err, live.monitorStop, nullptr};
        try {
            CmdMonitor(c);
        } catch (const UsageError& e) {
            err << "kv31ctl: " << e.what << '\n';
        }
        // The final event, with whatever went to `err`, is sent only when the monitor ended by
        // itself and not when StopMonitor ended it.
        if (!live.monitorStop)
            live.hub->Publish("monitor", web::Json{{"error", err.str()}, {"end", true}});
    });
}

// The names of a JSON array of strings, each checked; false with the reason.
bool NamesOf(const web::Json& names, std::vector<const Parameter*>& params, std::string& why)
{
    if (!names.is_array() || names.empty()) {
        why = "names: give an array of names";
        return false;
    }
    for (const web::Json& n : names) {
        // A name that is not a string is reported as unknown, shown as its JSON text.
        const Parameter* p = n.is_string() ? FindParameter(n.get<std::string>()) : nullptr;
        if (!p) {
            why = "unknown name " + Excerpt(n.dump()) + " (kv31ctl names lists them); nothing was sent";
            return false;
        }
        params.push_back(p);
    }
    return true;
}

// The request's JSON body as an object (an empty body is an empty object), read by the bounded
// parse: nothing, with the reason in `why`, when it is malformed, nested too deep, names a key
// twice or is no object.
std::optional<web::Json> BodyObject(const web::Request& request, std::string& why)
{
    if (request.body.empty())
        return web::Json::object();
    web::JsonRead body = web::ParseJson(request.body);
    if (!body.ok()) {
        // The reason ends in "; " so the caller can append the shape it expected.
        why = "the JSON body: " + body.error + "; ";
        return std::nullopt;
    }
    if (!body.value.is_object()) {
        why = "the JSON body is not an object; ";
        return std::nullopt;
    }
    return std::move(body.value);
}

// Runs `job` on the worker with the line's session, or answers why there is none.
void OnLine(Line& line, web::JobQueue& queue, const web::Respond& respond, std::function<void(Session&)> job)
{
    // Checked here to answer at once; the job checks again, because a disconnect, a loss, a scan
    // or the monitor may close the session before the job runs.
    if (!line.session) {
        respond(NotOpen(line));
        return;
    }
    const bool queued = queue.Submit([&line, respond, job = std::move(job)] {
        Session* s = line.session;
        if (!s) {
            respond(NotOpen(line));
            return;
        }
        job(*s);
    });
    // A full queue answers 503 at once, and the job never runs.
    if (!queued)
        respond(web::Response::Error(503, "too many requests wait for the line; try again"));
}

// The writes' report as set --json and apply --json give it, with the status of its end.
web::Response ReportAnswer(Line& line, const WriteReport& r, const std::vector<std::string>& skipped, bool restartAsked)
{
    Note(line, r.code);
    // Note first sets the line's state from the code; any failure takes its status from
    // StatusOfCode.
    return JsonReply(ReportJson(r, skipped, restartAsked), r.code == kOk ? 200 : StatusOfCode(r.code));
}

Unit UnitOf(const web::Request& request, const Line& line, bool& bad)
{
    bad = false;
    if (const auto text = request.Query("unit")) {
        if (const auto u = ParseUnit(*text))
            return *u;
        // A unit that does not parse sets `bad`; the line's unit is still returned.
        bad = true;
    }
    return line.unit;
}

} // namespace

int OpenLine(Line& line, Context& c, web::JobQueue& queue, web::EventHub& hub)
{
    line.live = std::make_shared<Live>();
    Live& live = *line.live;
    live.options = c.o;
    // The routes answer with their own messages, so the sessions and options here are never
    // verbose.
    live.options.verbose = false;
    live.context = &c;
    live.queue = &queue;
    live.hub = &hub;
    line.settings = SettingsOf(c.o);
    line.settings.verbose = false;
    line.unit = c.o.unit;
    // Without --port the line starts closed, and POST /api/connect opens it later.
    if (!c.o.port.empty()) {
        std::string why;
        if (const int e = OpenSession(line, line.settings, why)) {
            // Settings the session refuses become a UsageError, which the command reports as a
            // usage error.
            if (e == kUsage)
                throw UsageError{why};
            c.err << "kv31ctl: " << why << '\n';
            return e;
        }
    }
    // The ticker keeps a reference to `line`, so the Line must stay in place until StopLine has
    // joined it.
    live.ticker = std::thread([&line] { Tick(line); });
    return kOk;
}

void StopLine(Line& line)
{
    // Does nothing when OpenLine never created Live.
    if (!line.live)
        return;
    Live& live = *line.live;
    {
        std::lock_guard lock(live.mutex);
        // Set under the mutex so Tick cannot check it and then start waiting after the notify has
        // passed.
        live.stopping = true;
    }
    live.wake.notify_all();
    if (live.ticker.joinable())
        live.ticker.join();
    StopMonitor(line);
}

web::Json StateJson(const Line& line)
{
    const Live& live = *line.live;
    std::lock_guard lock(live.mutex);
    const SessionSettings& s = line.settings;
    web::Json state{{"version", KV31_VERSION}, {"open", line.session.load() != nullptr}};
    state["port"] = s.port.empty() ? web::Json(nullptr) : web::Json(s.port);
    state["device"] = nullptr;
    if (!s.port.empty()) {
        try {
            // The device comes from parsing the port text; a port that does not parse leaves it
            // null.
            const PortChoice choice = ChoosePort(s.port);
            state["device"] = choice.device;
        } catch (const UsageError&) {
        }
    }
    state["baud"] = s.line.rate;
    state["parity"] = std::string(kv31::NameOf(s.line.parity));
    state["stop"] = s.line.stopBits == kv31::StopBits::Two ? 2 : 1;
    state["station"] = s.station;
    state["unit"] = UnitWord(line.unit);
    state["state"] = live.state;
    state["listening"] = live.listening;
    if (live.trendNames.empty()) {
        state["trend"] = nullptr;
    } else {
        web::Json names = web::Json::array();
        for (const Parameter* p : live.trendNames)
            names.push_back(p->name);
        state["trend"] = web::Json{{"names", names}, {"interval_ms", live.trendMs}, {"unit", UnitWord(live.trendUnit)}};
    }
    return state;
}

web::Response NotOpen(const Line& line)
{
    const Live& live = *line.live;
    std::lock_guard lock(live.mutex);
    // The causes are checked in order: the monitor, then a lost adapter, then no port at all.
    if (live.listening)
        return web::Response::Error(503, "the bus monitor listens: nothing is sent until it stops (POST /api/listen {\"on\": false})");
    if (live.state == "lost" || live.state == "reconnecting")
        return web::Response::Error(503, line.settings.port + ": the adapter is lost; trying to open it again");
    return web::Response::Error(503, "no port is open (POST /api/connect, or start kv31ctl serve with --port)");
}

void Note(Line& line, int code)
{
    // Emptied so it holds only the messages since this exchange.
    line.live->sessionErr.str("");
    switch (code) {
    case kOk:
    case kException:
    // Each of these means the module answered, so the line is open.
    case kVerify: SetState(line, "open"); break;
    case kNoReply: SetState(line, "silent"); break;
    case kPortError:
        // The adapter went away: the port is given up (and its lock), and opened again by the
        // retries once it is back.
        CloseSession(line);
        SetState(line, "lost");
        // Wakes Tick, so retry timing starts without waiting out its current sleep.
        line.live->wake.notify_all();
        break;
    // Any other code leaves the state as it is.
    default: break;
    }
}

void AddApiRoutes(web::Router& router, Line& line, web::JobQueue& queue, web::EventHub& hub)
{
    Live& live = *line.live;

    router.Add("GET", "/api/ports", [](const web::Request&) { return JsonReply(PortsJson()); });
    router.Add("GET", "/api/names", [](const web::Request&) { return JsonReply(NamesJson()); });
    router.Add("GET", "/api/traffic", [&live](const web::Request&) {
        web::Json frames = web::Json::array();
        {
            // Copied under the lock, and the answer is built after the lock is released.
            std::lock_guard lock(live.mutex);
            for (const web::Json& f : live.traffic)
                frames.push_back(f);
        }
        return JsonReply(web::Json{{"frames", frames}});
    });

    // POST /api/connect {"port", "baud", "parity", "stop", "station"}: the line opened anew.
    router.Add("POST", "/api/connect", web::Handler([&line, &queue, &live](const web::Request& request, const web::Respond& respond) {
                   std::string refused;
                   const auto body = BodyObject(request, refused);
                   // The body must name a port as a string; any other field is optional.
                   if (!body || !body->contains("port") || !(*body)["port"].is_string())
                       return respond(web::Response::Error(400, refused + "give {\"port\": \"1\" or a device or a gateway address, ...}"));
                   SessionSettings settings;
                   {
                       // Starts from the current settings, so fields the body leaves out keep
                       // their values.
                       std::lock_guard lock(live.mutex);
                       settings = line.settings;
                   }
                   settings.port = (*body)["port"].get<std::string>();
                   const web::Json& b = *body;
                   if (b.contains("baud")) {
                       // Checked as a long before get<int>, so a value outside 1..4000000 is
                       // refused, not truncated.
                       if (!b["baud"].is_number_integer() || b["baud"].get<long>() < 1 || b["baud"].get<long>() > 4000000)
                           return respond(web::Response::Error(400, "baud: a rate such as 9600"));
                       settings.line.rate = b["baud"].get<int>();
                   }
                   if (b.contains("parity")) {
                       const auto p = b["parity"].is_string() ? kv31::ParseParity(b["parity"].get<std::string>()) : std::nullopt;
                       if (!p)
                           return respond(web::Response::Error(400, "parity: none, odd or even"));
                       settings.line.parity = *p;
                   }
                   if (b.contains("stop")) {
                       // Stop bits may come as a number or as text.
                       const auto text = ScalarText(b["stop"], false);
                       const auto s = text ? kv31::ParseStopBits(*text) : std::nullopt;
                       if (!s)
                           return respond(web::Response::Error(400, "stop: 1 or 2"));
                       settings.line.stopBits = *s;
                   }
                   if (b.contains("station")) {
                       if (!b["station"].is_number_integer() || b["station"].get<long>() < 0 || b["station"].get<long>() > 247)
                           return respond(web::Response::Error(400, "station: 0..247"));
                       settings.station = b["station"].get<int>();
                   }
                   try {
                       // Only checks the port text, so a malformed port answers 400 before
                       // anything is queued.
                       ChoosePort(settings.port);
                   } catch (const UsageError& e) {
                       return respond(web::Response::Error(400, e.what));
                   }
                   const bool queued = queue.Submit([&line, &live, settings, respond] {
                       {
                           std::lock_guard lock(live.mutex);
                           // Refused while listening, because the monitor holds the port.
                           if (live.listening)
                               return respond(web::Response::Error(503, "the bus monitor listens: stop it first"));
                       }
                       // The old session closes first and frees its port, which may be the same
                       // one opened next.
                       CloseSession(line);
                       std::string why;
                       if (const int e = OpenSession(line, settings, why)) {
                           // A failed open leaves the line closed, with the previous settings
                           // kept.
                           SetState(line, "closed");
                           return respond(web::Response::Error(e == kUsage ? 400 : 503, why));
                       }
                       respond(JsonReply(StateJson(line)));
                   });
                   if (!queued)
                       respond(web::Response::Error(503, "too many requests wait for the line; try again"));
               }));

    // POST /api/disconnect: the port closed and its lock released; the trend ends.
    router.Add("POST", "/api/disconnect", web::Handler([&line, &queue, &live](const web::Request&, const web::Respond& respond) {
                   const bool queued = queue.Submit([&line, &live, respond] {
                       {
                           std::lock_guard lock(live.mutex);
                           if (live.listening)
                               return respond(web::Response::Error(503, "the bus monitor listens: stop it first"));
                           // The trend and the port are dropped together, so no reading and no
                           // retry runs afterwards.
                           live.trendNames.clear();
                           line.settings.port.clear();
                       }
                       CloseSession(line);
                       SetState(line, "closed");
                       // Published again because SetState stays silent when the state was already
                       // "closed", yet the port and trend have changed.
                       PublishState(line);
                       respond(JsonReply(StateJson(line)));
                   });
                   if (!queued)
                       respond(web::Response::Error(503, "too many requests wait for the line; try again"));
               }));

    // POST /api/scan {"ports", "rates", "stations"}: 202 at once; progress and the end as
    // `scan` events. The line's own port is given up while the search runs.
    router.Add("POST", "/api/scan", web::Handler([&line, &queue, &live, &hub](const web::Request& request, const web::Respond& respond) {
                   std::string refused;
                   const auto body = BodyObject(request, refused);
                   if (!body)
                       return respond(web::Response::Error(400, refused + "a JSON object: {\"ports\": [...], \"rates\": [...], \"stations\": \"1-247\"}"));
                   // A copy per scan: JSON output, no port named (which scans every port) and the
                   // default rates, unless the body says otherwise.
                   auto o = std::make_shared<Options>(live.options);
                   o->json = true;
                   o->port.clear();
                   o->rates = DefaultScanRates();
                   o->stationFrom = 0;
                   o->stationTo = -1;
                   try {
                       if (body->contains("ports")) {
                           const web::Json& ports = (*body)["ports"];
                           if (!ports.is_array())
                               throw UsageError{"ports: an array of ports"};
                           for (const web::Json& p : ports) {
                               const auto text = ScalarText(p, false);
                               if (!text)
                                   throw UsageError{"ports: each a port number, device or gateway address"};
                               // Each port is checked the way --port is; a bad one throws and
                               // answers 400.
                               ChoosePort(*text);
                               // The ports are joined with commas, as an item list of --port.
                               o->port += (o->port.empty() ? "" : ",") + *text;
                           }
                       }
                       if (body->contains("rates")) {
                           const web::Json& rates = (*body)["rates"];
                           if (!rates.is_array() || rates.empty())
                               throw UsageError{"rates: an array of rates"};
                           o->rates.clear();
                           for (const web::Json& r : rates) {
                               if (!r.is_number_integer() || r.get<long>() < 1 || r.get<long>() > 4000000)
                                   throw UsageError{"rates: each a rate such as 9600"};
                               o->rates.push_back(r.get<int>());
                           }
                       }
                       if (body->contains("stations")) {
                           const auto text = ScalarText((*body)["stations"], false);
                           // Takes the form "A-B", with A in 1..247 and B between A and 247:
                           // "5-20" searches stations 5 through 20.
                           const auto dash = text ? text->find('-') : std::string::npos;
                           if (dash == std::string::npos)
                               throw UsageError{"stations: a range A-B"};
                           o->stationFrom = static_cast<int>(Number("stations", text->substr(0, dash), 1, 247));
                           o->stationTo = static_cast<int>(Number("stations", text->substr(dash + 1), o->stationFrom, 247));
                       }
                   } catch (const UsageError& e) {
                       return respond(web::Response::Error(400, e.what));
                   }
                   const bool queued = queue.Submit([&line, &live, &hub, o] {
                       SessionSettings settings;
                       bool listening;
                       {
                           std::lock_guard lock(live.mutex);
                           settings = line.settings;
                           listening = live.listening;
                       }
                       // While listening, the scan ends at once with an error `scan` event.
                       if (listening) {
                           hub.Publish("scan", web::Json{{"end", true}, {"found", web::Json::array()}, {"error", "the bus monitor listens: stop it first"}});
                           return;
                       }
                       const bool wasOpen = line.session != nullptr;
                       // The line's session is closed so the search can open its port; it is
                       // reopened afterwards if it was open.
                       CloseSession(line);
                       // The scan's own messages are discarded; progress and results reach the
                       // client only as events.
                       Context c{*o, live.null, live.null, live.context->interrupted, nullptr};
                       web::Json end{{"end", true}};
                       try {
                           const ScanResult r = ScanModules(c, [&hub](int done, int total, const std::string& now) {
                               // What is tried: "DEVICE RATE FRAMING", or a gateway's address.
                               web::Json step{{"done", done}, {"total", total}, {"trying", now}};
                               std::istringstream words(now);
                               std::string device, rate;
                               // The first two words of the step text: "/dev/ttyUSB0 19200 8E1"
                               // gives port "/dev/ttyUSB0" and baud 19200, while a gateway's
                               // address gives only a port.
                               words >> device >> rate;
                               if (!device.empty())
                                   step["port"] = device;
                               // Only digits and fewer than nine of them, so stoi always fits an
                               // int.
                               if (!rate.empty() && rate.find_first_not_of("0123456789") == std::string::npos && rate.size() < 9)
                                   step["baud"] = std::stoi(rate);
                               hub.Publish("scan", step);
                           });
                           end["found"] = r.found;
                           end["problems"] = r.problems;
                       } catch (const UsageError& e) {
                           end["found"] = web::Json::array();
                           end["error"] = e.what;
                       }
                       if (wasOpen) {
                           std::string why;
                           // A failed reopen counts as a lost adapter, so the ticker's retries
                           // take over.
                           if (OpenSession(line, settings, why) != kOk)
                               Note(line, kPortError);
                       }
                       // The end event comes after the reopen, so the line's state is settled when
                       // the client sees it.
                       hub.Publish("scan", end);
                   });
                   if (!queued)
                       return respond(web::Response::Error(503, "too many requests wait for the line; try again"));
                   // Answered once the job is queued; the results arrive later as `scan` events.
                   respond(JsonReply(web::Json{{"scanning", true}}, 202));
               }));

    // POST /api/values {"output1": "5V", ...}: as set --json; every value checked before
    // anything is sent.
    router.Add("POST", "/api/values", web::Handler([&line, &queue, &live](const web::Request& request, const web::Respond& respond) {
                   std::string refused;
                   const auto body = BodyObject(request, refused);
                   if (!body || body->empty())
                       return respond(web::Response::Error(400, refused + "give a JSON object of names and values: {\"output1\": \"5V\"}; nothing was sent"));
                   std::vector<Write> writes;
                   // Every name and value is parsed before anything is queued, so one bad entry
                   // sends nothing.
                   for (const auto& [name, value] : body->items()) {
                       const Parameter* p = FindParameter(name);
                       if (!p)
                           return respond(web::Response::Error(400, "unknown name \"" + Excerpt(name) + "\" (kv31ctl names lists them); nothing was sent"));
                       const auto text = ScalarText(value, false);
                       std::string error;
                       // A value that is not a scalar has no text and is refused as neither a
                       // number nor text.
                       const auto v = text ? ParseValue(*p, *text, error) : std::nullopt;
                       if (!v)
                           return respond(web::Response::Error(400, (text ? error : name + ": give a number or text") + "; nothing was sent"));
                       writes.push_back({p, *v});
                   }
                   OnLine(line, queue, respond, [&line, &live, writes, respond](Session& s) {
                       const Context c{live.options, live.null, live.null, live.context->interrupted, nullptr};
                       respond(ReportAnswer(line, WriteEach(c, s, writes, false, nullptr), {}, false));
                   });
               }));

    // POST /api/restart, /api/reset: the key written to its register.
    for (const auto& [path, reg] : {std::pair<std::string, std::uint16_t>{"/api/restart", kv31::kRegRestart}, {"/api/reset", kv31::kRegReset}}) {
        // `what` drops the "/api/" prefix: "/api/restart" gives "restart".
        router.Add("POST", path, web::Handler([&line, &queue, &live, what = path.substr(5), reg = reg](const web::Request&, const web::Respond& respond) {
                       OnLine(line, queue, respond, [&line, &live, what, reg, respond](Session& s) {
                           const kv31::ModuleKeys keys = Keys(live.options, live.null);
                           std::string why;
                           // The keys are read from serve's options on each request; "restart"
                           // writes the restart key, and reset writes the reset key.
                           const int e = s.Write(what, reg, what == "restart" ? keys.restart : keys.reset, &why);
                           Note(line, e);
                           respond(e == kOk ? JsonReply(web::Json{{"ok", true}}) : web::Response::Error(StatusOfCode(e), what + ": " + why));
                       });
                   }));
    }

    // GET /api/dump[?unit=V]: dump --json's document.
    router.Add("GET", "/api/dump", web::Handler([&line, &queue](const web::Request& request, const web::Respond& respond) {
                   bool bad = false;
                   const Unit unit = UnitOf(request, line, bad);
                   if (bad)
                       return respond(web::Response::Error(400, "unit: raw, V or mA"));
                   OnLine(line, queue, respond, [&line, unit, respond](Session& s) {
                       const ValuesRead r = DumpValues(s, unit);
                       Note(line, r.code);
                       // Only a line-level failure answers 503; a dump with refused registers
                       // still answers 200 with its document.
                       if (r.code == kPortError || r.code == kNoReply || r.code == kInterrupted)
                           return respond(JsonReply(Json{{"error", r.why}, {"values", r.json}}, 503));
                       respond(JsonReply(r.json));
                   });
               }));

    // POST /api/apply[?restart=1] with the file's text: apply --json's report; the whole file
    // checked before anything is sent.
    router.Add("POST", "/api/apply", web::Handler([&line, &queue, &live](const web::Request& request, const web::Respond& respond) {
                   std::vector<std::string> skipped;
                   std::vector<Write> writes;
                   try {
                       // The whole text is parsed, and settings that cannot be written are
                       // collected in `skipped`, before anything is queued.
                       writes = WritesOf(ParseSettingsText(request.body, "the file"), "the file", skipped);
                   } catch (const UsageError& e) {
                       return respond(web::Response::Error(400, e.what + "; nothing was sent"));
                   }
                   if (writes.empty())
                       return respond(web::Response::Error(400, "the file sets nothing that can be written; nothing was sent"));
                   LineSettingsLast(writes);
                   // A restart is asked only when the query is exactly restart=1.
                   const bool restart = request.Query("restart").value_or("") == "1";
                   OnLine(line, queue, respond, [&line, &live, writes, skipped, restart, respond](Session& s) {
                       const Context c{live.options, live.null, live.null, live.context->interrupted, nullptr};
                       const kv31::ModuleKeys keys = Keys(live.options, live.null);
                       // The keys are passed only when a restart is asked.
                       respond(ReportAnswer(line, WriteEach(c, s, writes, true, restart ? &keys : nullptr), skipped, restart));
                   });
               }));

    // POST /api/trend {"names", "interval_ms", "unit"}: readings as events at the interval, on
    // the poll lane; DELETE /api/trend stops them.
    router.Add("POST", "/api/trend", [&line, &live](const web::Request& request) {
        std::string why;
        const auto body = BodyObject(request, why);
        if (!body)
            return web::Response::Error(400, why + "a JSON object: {\"names\": [...], \"interval_ms\": 1000}");
        std::vector<const Parameter*> params;
        if (!NamesOf(body->value("names", web::Json()), params, why))
            return web::Response::Error(400, why);
        const web::Json interval = body->value("interval_ms", web::Json(1000));
        // The interval defaults to 1000 ms and must be an integer between 50 and 60000.
        if (!interval.is_number_integer() || interval.get<long>() < 50 || interval.get<long>() > 60000)
            return web::Response::Error(400, "interval_ms: 50..60000");
        Unit unit = line.unit;
        if (body->contains("unit")) {
            const auto u = (*body)["unit"].is_string() ? ParseUnit((*body)["unit"].get<std::string>()) : std::nullopt;
            if (!u)
                return web::Response::Error(400, "unit: raw, V or mA");
            unit = *u;
        }
        {
            std::lock_guard lock(live.mutex);
            live.trendNames = params;
            live.trendMs = interval.get<int>();
            live.trendUnit = unit;
        }
        // Wakes Tick so new names or a new interval take effect at once.
        live.wake.notify_all();
        PublishState(line);
        return JsonReply(StateJson(line));
    });
    router.Add("DELETE", "/api/trend", [&line, &live](const web::Request&) {
        {
            std::lock_guard lock(live.mutex);
            // Tick stops queuing readings once it sees no names; a reading already queued returns
            // without reading.
            live.trendNames.clear();
        }
        PublishState(line);
        return JsonReply(StateJson(line));
    });

    // POST /api/listen {"on": true|false}: the bus monitor on the line's port (its session
    // closed meanwhile, so nothing is sent), its records as `monitor` events.
    router.Add("POST", "/api/listen", web::Handler([&line, &queue, &live](const web::Request& request, const web::Respond& respond) {
                   std::string refused;
                   const auto body = BodyObject(request, refused);
                   // `on` must be a JSON boolean, not a string or a number.
                   if (!body || !body->contains("on") || !(*body)["on"].is_boolean())
                       return respond(web::Response::Error(400, refused + "give {\"on\": true} or {\"on\": false}"));
                   const bool on = (*body)["on"].get<bool>();
                   const bool queued = queue.Submit([&line, &live, on, respond] {
                       SessionSettings settings;
                       bool listening;
                       {
                           std::lock_guard lock(live.mutex);
                           settings = line.settings;
                           listening = live.listening;
                       }
                       // Asking for the current mode answers with the state and changes nothing.
                       if (on == listening)
                           return respond(JsonReply(StateJson(line)));
                       if (on) {
                           // A port must be known, though its session may be closed, as after a
                           // loss.
                           if (settings.port.empty())
                               return respond(NotOpen(line));
                           // The session is closed so the monitor alone has the port, and nothing
                           // is sent while it listens.
                           CloseSession(line);
                           {
                               std::lock_guard lock(live.mutex);
                               live.listening = true;
                           }
                           StartMonitor(line, settings);
                           PublishState(line);
                           return respond(JsonReply(StateJson(line)));
                       }
                       // The monitor is joined before the port is reopened, so the two never hold
                       // it at once.
                       StopMonitor(line);
                       {
                           std::lock_guard lock(live.mutex);
                           live.listening = false;
                       }
                       std::string why;
                       if (OpenSession(line, settings, why) != kOk)
                           Note(line, kPortError);
                       PublishState(line);
                       respond(JsonReply(StateJson(line)));
                   });
                   if (!queued)
                       respond(web::Response::Error(503, "too many requests wait for the line; try again"));
               }));
}

} // namespace ctl
