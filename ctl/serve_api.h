// kv31ctl serve's line and the routes on it beside reading values: connect and disconnect,
// ports and scan, names, writes, restart and reset, dump and apply, the trend, the bus
// monitor, and the traffic. Everything that goes on the line runs on the job queue's worker;
// the line's state is kept under a lock so that the server's thread can tell it at any time.
#pragma once

#include "command.h"
#include "session.h"

#include "events.h"
#include "http.h"
#include "job_queue.h"

#include <atomic>
#include <memory>
#include <string>

namespace ctl {

struct Live; // the state the routes keep: trend, monitor, traffic, the line's state

// The line as the worker holds it: the session (null while no port is open, the adapter is
// lost or the bus monitor listens), used only on the worker's thread once the server runs.
struct Line {
    std::atomic<Session*> session{nullptr};
    SessionSettings settings; // changed on the worker under the state's lock (connect)
    Unit unit = Unit::Raw;
    std::unique_ptr<Session> owned;
    std::shared_ptr<Live> live;
};

// Makes the line of serve's options; `c` outlives the line. Opens the port when one is
// given: the exit code of a port that cannot be opened, else kOk.
int OpenLine(Line& line, Context& c, web::JobQueue& queue, web::EventHub& hub);
// Ends the trend, the bus monitor and the retries (before the queue stops).
void StopLine(Line& line);

// GET /api/state's object.
web::Json StateJson(const Line& line);
// The answer for a route that needs the line while it has none: 503 and why.
web::Response NotOpen(const Line& line);
// Tells the line's state of an exchange's exit code (open, silent, lost), publishing a change.
void Note(Line& line, int code);

// Adds every route but /api/state, GET /api/values and /api/events.
void AddApiRoutes(web::Router& router, Line& line, web::JobQueue& queue, web::EventHub& hub);

} // namespace ctl
