// The one owner of serve's line: the session on the port, the line's state, the trend, the bus
// monitor, the traffic kept for new tabs and the counters. What goes on the line runs on the job
// queue's one worker (the methods marked so); the server's thread takes a view of the line under
// its lock at any time. Every change of the state or the settings is published as a `state`
// event.
#pragma once

#include "line_state.h"
#include "monitor_records.h"
#include "traffic.h"
#include "trend_history.h"

#include "command.h"
#include "json.h"
#include "parameters.h"
#include "ports.h"
#include "session.h"
#include "values.h"
#include "writes.h"

#include "events.h"
#include "job_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace serve {

using ctl::Json;

// What the line did since serve started, over every session it opened.
struct LineCounters {
    long requests = 0;   // frames sent (every attempt)
    long replies = 0;    // answers and exceptions
    long exceptions = 0; // replies that refused
    long timeouts = 0;
    long crcErrors = 0;  // replies cut or corrupted
    long mismatched = 0; // replies that did not answer their request
    long retries = 0;
    long reconnects = 0; // a lost port back
    kv31::ReplyTimes replyMs;
};

// What the trend reads and how often.
struct TrendPlan {
    std::vector<const ctl::Parameter*> names;
    int intervalMs = 1000;
    ctl::Unit unit = ctl::Unit::Raw; // outputs' unit where `units` names none
    std::vector<ctl::Unit> units;    // each name's, where the request gave them
    // The unit the value at `i` is read in.
    ctl::Unit UnitAt(std::size_t i) const { return i < units.size() ? units[i] : unit; }
};

// A value of the trend's last reading that answered, as a number in its unit.
struct TrendValue {
    std::string name;
    double value = 0;
    std::string unit;
};

// The line at one moment, for the server's thread.
struct LineView {
    ctl::SessionSettings settings;
    LineState state = LineState::Closed;
    ctl::Unit unit = ctl::Unit::Raw; // outputs' unit where a request names none
    bool session = false;            // a session is on the port (requests can go)
    std::optional<TrendPlan> trend;
    LineCounters counters;
    std::vector<TrendValue> latest;  // the trend's last answered reading
    std::int64_t latestMs = -1;      // its time, in milliseconds of Unix time; -1 before one
    bool otherMaster = false;        // the bus monitor heard requests of another master
    bool resetArmed = false;         // the reset is repeated until the module takes it
};

// Where a module answers: its station and line settings.
struct Whereabouts {
    int station = 1;
    kv31::LineSettings line;
    bool moved = false; // not where it was asked
    std::string text;   // kv31ctl restart's words for it when it moved, else empty
};

class LineService {
public:
    using Clock = std::chrono::steady_clock;

    // `options` are serve's own (keys, timeouts, a search's and the monitor's defaults); they
    // and `interrupted` outlive the service.
    LineService(const ctl::Options& options, const std::atomic<bool>& interrupted, web::JobQueue& queue, web::EventHub& hub);
    ~LineService();
    LineService(const LineService&) = delete;
    LineService& operator=(const LineService&) = delete;

    // Before the worker runs: opens the options' port, if they name one, and starts the ticker
    // (the trend's readings, a lost port's retries). kOk, or the exit code with why (kUsage for
    // a port that cannot be named).
    int Start(std::string& why);
    // Ends the exchange under way within a slice (serve is ending: the job it belongs to ends).
    void Interrupt();
    // Ends the ticker and the bus monitor; after the queue has stopped.
    void Stop();

    // ---- From any thread.
    LineView View() const;
    // The frames kept, oldest first, each as its JSON text.
    std::vector<std::string> Traffic() const;
    // Why nothing can be sent now (no port open, the adapter lost, the monitor listening), or
    // nothing when a session is on the line.
    std::optional<std::string> WhyNoLine() const;
    // Starts (replaces) or, with nothing, ends the trend (a "stopped" gap in its history).
    void SetTrend(std::optional<TrendPlan> plan);
    // Appends the trend's readings kept (TrendHistory::AppendSegments); the recording's state.
    void AppendTrendHistory(std::string& out) const;
    void ClearTrendHistory();
    Json Recording() const;
    // Ends the recording of the trend to a file.
    void StopRecording();
    // Closes the line at once, ahead of the jobs that wait: the state is closed from now on,
    // those jobs find no session, and the worker lets the port go at its next job (Session()).
    // kOk, or the exit code with why (the bus monitor has the port).
    int Close(std::string& why);
    // Arms the reset (the worker writes it again and again until the module takes it, as it
    // does within 2 s of its power-on, with `reset` events telling each attempt) or disarms it.
    // kOk, or the exit code with why (no session on the line).
    int ArmReset(bool on, std::string& why);
    // Submits a user's job to the worker; false when too many wait.
    bool Submit(std::function<void()> job);
    // An event to every open event stream, in kv31ctl's JSON layout (nothing is written while
    // no stream is open).
    void Publish(const std::string& type, const Json& value);
    // Milliseconds since serve started: the times events carry.
    std::int64_t SinceStart() const;
    const ctl::Options& Options() const { return m_options; }
    // The bus monitor's records since it last began to listen, for a download.
    const MonitorRecords& Monitored() const { return m_monitored; }
    // The ports opened since serve started, as they were named (GET /api/ports keeps them).
    std::vector<std::string> PortsOpened() const;
    // The module's restart and reset keys: the tool's settings, then serve's options.
    kv31::ModuleKeys Keys() const;

    // ---- On the worker.
    // The session on the port, or null (a session being closed is let go here).
    ctl::Session* Session();
    // Closes the port and opens the one `settings` name; kOk or the exit code with why.
    int Connect(const ctl::SessionSettings& settings, std::string& why);
    // Takes an exchange's exit code: the state it tells (open, silent, lost) and the counts.
    void Told(int code);
    // Searches for modules with the port given up meanwhile (and opened again after); nothing,
    // with why, while the bus monitor has the port. Throws UsageError for a malformed port.
    std::optional<ctl::ScanResult> Scan(const ctl::Options& options, const ctl::ScanTold& step, std::string& why);
    // The bus monitor on (the session closed: nothing is sent) or off (the port opened for
    // requests again). kOk, or the exit code with why.
    int Listen(bool on, std::string& why);
    // Starts recording the trend's readings to a file in --record-dir, named with the module's
    // ID (read now when a session is open); false with why.
    bool StartRecording(std::string& why);
    // Restarts the module as kv31ctl restart does (its stored station and line settings read
    // first), then follows it: the line restarting, the port opened where the module will
    // answer, and the module asked there (open once it answers, silent if it does not). kOk with
    // where it answers, or the exit code with why.
    int Restart(std::string& why, Whereabouts& where);

private:
    int OpenSession(const ctl::SessionSettings& settings, std::string& why);
    void CloseSession();
    // Applies an event to the state (under the lock), publishing a change.
    void Apply(LineEvent event);
    void PublishState();
    void HookFrames(ctl::Session& s);
    // A frame on the line: kept, and a `frame` event when a stream listens.
    void KeepFrame(FrameRecord frame);
    void Account(); // the session's counts into the line's (under the lock)
    // Whether an exchange of the session got no answer since this was last asked (the worker's).
    bool NewFailure(ctl::Session& s);
    void Tick();
    void TrendReading();
    void FillHistoryForBench();
    // A gap in the trend's readings: kept, recorded and told as a `reading` event.
    void TrendGapAt(std::int64_t unixMs, TrendGap why, const std::string& error);
    void Retry();
    void StartMonitor(const ctl::SessionSettings& settings);
    void StopMonitor();
    void ResetAttempt();
    // The bus monitor heard a request (from its thread).
    void HeardAnotherMaster();
    // The port opened anew at `settings` after the module moved there (a restart, a reset),
    // and the module asked there until it answers or a few attempts go unanswered.
    void Follow(const ctl::SessionSettings& settings);
    void EndReset(Json end);

    const ctl::Options& m_options;
    const std::atomic<bool>& m_interrupted;
    web::JobQueue& m_queue;
    web::EventHub& m_hub;
    const Clock::time_point m_started = Clock::now();
    const monitor::Describer m_describer; // the frames' meanings

    // The worker's own.
    std::unique_ptr<ctl::Session> m_owned;
    std::atomic<ctl::Session*> m_session{nullptr};
    // The sessions' interruption: set when serve ends or the line is closed under a job, so
    // the job's exchange ends within a slice; cleared once the session is let go.
    std::atomic<bool> m_sessionStop{false};

    mutable std::mutex m_mutex; // guards what follows
    ctl::SessionSettings m_settings;
    std::vector<std::string> m_opened; // PortsOpened()
    LineState m_state = LineState::Closed;
    ctl::Unit m_unit = ctl::Unit::Raw;
    TrafficRing m_traffic;
    std::optional<TrendPlan> m_trend;
    std::vector<TrendValue> m_latest;
    std::int64_t m_latestMs = -1;
    LineCounters m_closedCounts;  // of the sessions closed
    LineCounters m_counts;        // m_closedCounts and the open session's
    bool m_closing = false;       // closed by the user: the worker lets the session go
    bool m_otherMaster = false;
    bool m_resetArmed = false;
    int m_resetAttempts = 0;
    bool m_stopping = false;
    std::condition_variable m_wake;

    mutable std::mutex m_trendMutex; // guards the trend's history and its recording
    TrendHistory m_history;
    TrendRecorder m_recorder;

    std::atomic<bool> m_trendQueued{false}, m_retryQueued{false}, m_resetQueued{false};
    long m_seenFailures = 0; // the worker's: the session's exchanges without an answer already told

    std::mutex m_publishing;  // one state event at a time, each only when the document changed
    std::string m_lastState;
    std::thread m_ticker;
    std::thread m_monitor;
    std::atomic<bool> m_monitorStop{false};
    MonitorRecords m_monitored;

    struct NullStreams;
    std::unique_ptr<NullStreams> m_null;
};

} // namespace serve
