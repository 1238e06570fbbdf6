// What serve's routes share: the documents that describe the line, the answers every route may
// give (a JSON document, a refusal, the line busy or missing), a request's JSON body and unit,
// and running a job with the line's session on the worker.
#pragma once

#include "line_service.h"

#include "http.h"

#include <functional>
#include <optional>
#include <string>

namespace serve {

// "raw", "V", "mA".
const char* UnitWord(ctl::Unit unit);

// GET /api/state's document.
Json StateJson(const LineView& view);
// The counters as GET /api/state carries them.
Json CountersJson(const LineCounters& counters);

// A name from a request as a refusal quotes it: in double quotes, shortened (Excerpt).
std::string Quoted(const std::string& text);

// A JSON answer in the layout of kv31ctl's documents (whole numbers without a fraction).
web::Response JsonReply(const Json& value, int status = 200);
// 503: the worker's queue is full.
web::Response Busy();
// A failed exchange's status: the module refused (or kept another value) 400, else the module
// silent or the line gone 503.
int StatusOf(int code);

// The request's JSON body as an object (an empty body is an empty object), read by the bounded
// reader: nothing, with the reason in `why` ("...; " to go before the route's own words), when
// it is malformed, nested too deep, names a key twice or is no object.
std::optional<Json> BodyObject(const web::Request& request, std::string& why);
// The unit the query's `unit` names, else `otherwise`; nothing for a malformed one.
std::optional<ctl::Unit> UnitOf(const web::Request& request, ctl::Unit otherwise);

// Runs `job` on the worker with the line's session, or answers why there is none (503), or that
// the queue is full.
void OnLine(LineService& line, const web::Respond& respond, std::function<void(ctl::Session&)> job);
// Runs `job` on the worker, or answers that the queue is full.
void OnWorker(LineService& line, const web::Respond& respond, std::function<void()> job);

} // namespace serve
