// The bus monitor's run as data: what it hears told as records (the JSON objects monitor --json
// prints), its problems and its end as facts. kv31ctl monitor prints them; kv31ctl serve
// publishes them as events.
#pragma once

#include "json.h"
#include "options.h"

#include "line_settings.h"
#include "reply_times.h"
#include "traffic.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ctl {

// What the monitor listens to or reads, what it tells and when it ends.
struct MonitorSettings {
    std::string port;                    // the line: a serial port or a device server (rtu+tcp://); or
    std::string from;                    // a capture to read instead
    std::string save;                    // a capture to write of what it tells (none: empty)
    kv31::LineSettings line;             // the serial line's settings; its rate paces the decoder
    int connectTimeoutMs = 3000;         // a device server's
    int replyTimeoutMs = 1000;           // how long a request waits for its reply
    Unit unit = Unit::Raw;               // how outputs show in the records' text
    std::optional<std::pair<int, int>> modules; // the stations that are this module (--stations)
    std::optional<int> station;          // only this station's records are told (--station)
    long count = -1;                     // ends once this many records are told (-1: no end)
    long durationS = -1;                 // ends after this many seconds (-1: no end)
    bool reconnect = true;               // waits for a port that goes away, else ends there
    bool replyTimes = false;             // keeps each station's reply times (--stats)
};
MonitorSettings MonitorSettingsOf(const Options& o);

struct MonitorEvent {
    enum class Kind {
        Listening, // the line is open: `port` names it
        Record,    // `record`: a record of the line, or the gap while its port was lost
        Heard,     // the records of one read of the line are all told: output is flushed here
        Lost,      // the port went away (`port`), `why` (the transport's reason, may be empty)
        Back,      // the port is back (`port`)
        Unopened,  // the line, the capture to read or the one to write could not be opened: `why`
        Failed,    // the line failed, or a capture could not be read or written further: `why`
    };
    Kind kind = Kind::Record;
    Json record;      // Record: the object kv31ctl monitor --json prints for it
    std::string port; // the port as messages name it (Listening, Lost, Back; Unopened, Failed of a line)
    std::string why;  // Lost, Unopened, Failed
};
// Told of each event; false when what it writes to is gone (the monitor then ends with kOutput
// at the end of the read it is in).
using MonitorTold = std::function<bool(const MonitorEvent&)>;

// The counts of a station, or of the line as a whole.
struct MonitorCounts {
    long requests = 0, replies = 0, exceptions = 0, noReplies = 0, crcErrors = 0, noiseBytes = 0;
    monitor::ReplyTimes replyTimes; // with replyTimes only
};

struct MonitorEnd {
    int code = kOk;     // kOk; kInterrupted; kPortError, kUsage or kOutput after a problem told
    bool ran = false;   // false when it ended before it began (the capture to write did not open)
    double seconds = 0; // how long it ran
    MonitorCounts line;
    std::map<int, MonitorCounts> stations; // of the records told
    long gaps = 0;                         // times the port was lost
    monitor::TimeUs gapUs = 0;             // how long in all
};

// Listens to the line (or reads the capture) until `interrupted`, the count or the duration, or
// a problem; tells each event to `told` as it comes, on the calling thread. Never sends a byte.
// Throws UsageError for a port that cannot be listened to (a Modbus TCP gateway, a malformed
// name).
MonitorEnd RunMonitor(const MonitorSettings& settings, const std::atomic<bool>& interrupted, const MonitorTold& told);

} // namespace ctl
