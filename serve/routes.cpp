/*
 * Registers the API by walking a fixed table of method, path and handler, so a new route needs one
 * row and a declared handler. Each handler is wrapped in a lambda that captures the line service
 * by reference and the function pointer by value, so the service must outlive the router.
 */
#include "routes.h"

namespace serve {

namespace {

struct Route {
    const char* method;
    const char* path;
    RouteHandler handler;
};

// The same path may appear under several methods, as /api/trend does for POST, DELETE and GET.
constexpr Route kRoutes[] = {
    {"GET", "/api/state", GetState},
    {"GET", "/api/ports", GetPorts},
    {"POST", "/api/connect", Connect},
    {"POST", "/api/disconnect", Disconnect},
    {"POST", "/api/scan", Scan},
    {"GET", "/api/names", GetNames},
    {"GET", "/api/values", GetValues},
    {"POST", "/api/values", SetValues},
    {"POST", "/api/restart", Restart},
    {"POST", "/api/reset", Reset},
    {"DELETE", "/api/reset", CancelReset},
    {"GET", "/api/dump", Dump},
    {"POST", "/api/apply", Apply},
    {"POST", "/api/trend", StartTrend},
    {"DELETE", "/api/trend", StopTrend},
    {"GET", "/api/trend", GetTrend},
    {"DELETE", "/api/trend/history", ClearTrend},
    {"POST", "/api/trend/record", RecordTrend},
    {"POST", "/api/listen", Listen},
    {"GET", "/api/traffic", GetTraffic},
    {"GET", "/api/monitor", GetMonitor},
    {"GET", "/api/monitor.pcap", GetMonitorPcap},
    {"GET", "/api/events", Events},
    {"GET", "/metrics", Metrics},
};

} // namespace

void AddRoutes(web::Router& router, LineService& line)
{
    for (const Route& r : kRoutes)
        router.Add(r.method, r.path, web::Handler([&line, handler = r.handler](const web::Request& request, const web::Respond& respond) {
                       handler(line, request, respond);
                   }));
}

} // namespace serve
