// serve's HTTP API: a table of routes, each a small named handler that parses the request,
// calls the line service and renders the answer (README's "The API the page uses").
#pragma once

#include "line_service.h"

#include "http.h"

namespace serve {

// Adds every route of the API to the router; `line` outlives it.
void AddRoutes(web::Router& router, LineService& line);

// The handlers, by what they are about.
using RouteHandler = void (*)(LineService& line, const web::Request& request, const web::Respond& respond);

// The line: routes_line.cpp (restart and reset too: the line follows the module).
void GetState(LineService& line, const web::Request& request, const web::Respond& respond);
void GetPorts(LineService& line, const web::Request& request, const web::Respond& respond);
void Connect(LineService& line, const web::Request& request, const web::Respond& respond);
void Disconnect(LineService& line, const web::Request& request, const web::Respond& respond);
void Scan(LineService& line, const web::Request& request, const web::Respond& respond);
void Restart(LineService& line, const web::Request& request, const web::Respond& respond);
void Reset(LineService& line, const web::Request& request, const web::Respond& respond);
void CancelReset(LineService& line, const web::Request& request, const web::Respond& respond);
// The module's values: routes_module.cpp.
void GetNames(LineService& line, const web::Request& request, const web::Respond& respond);
void GetValues(LineService& line, const web::Request& request, const web::Respond& respond);
void SetValues(LineService& line, const web::Request& request, const web::Respond& respond);
void Dump(LineService& line, const web::Request& request, const web::Respond& respond);
void Apply(LineService& line, const web::Request& request, const web::Respond& respond);
// Watching the line: routes_watch.cpp.
void StartTrend(LineService& line, const web::Request& request, const web::Respond& respond);
void StopTrend(LineService& line, const web::Request& request, const web::Respond& respond);
void GetTrend(LineService& line, const web::Request& request, const web::Respond& respond);
void ClearTrend(LineService& line, const web::Request& request, const web::Respond& respond);
void RecordTrend(LineService& line, const web::Request& request, const web::Respond& respond);
void Listen(LineService& line, const web::Request& request, const web::Respond& respond);
void GetTraffic(LineService& line, const web::Request& request, const web::Respond& respond);
// The bus monitor's records for a download: routes_monitor.cpp.
void GetMonitor(LineService& line, const web::Request& request, const web::Respond& respond);
void GetMonitorPcap(LineService& line, const web::Request& request, const web::Respond& respond);
void Events(LineService& line, const web::Request& request, const web::Respond& respond);
void Metrics(LineService& line, const web::Request& request, const web::Respond& respond);

} // namespace serve
