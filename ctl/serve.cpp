// kv31ctl serve: the module as a web page and an HTTP API. The server (src/web) runs on this
// thread; everything that goes on the line is a job for one worker that owns the session, so
// requests from several tabs and scripts take turns on the line.
#include "command.h"
#include "serve_api.h"
#include "session.h"
#include "values.h"

#include "events.h"
#include "job_queue.h"
#include "http_server.h"
#include "site.h"
#include "text.h"

#include <cstdlib>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
extern char** environ;
#endif

namespace ctl {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8031";

// Opens the address in the user's default browser: xdg-open with the address as its one
// argument (no shell reads it), or the shell's "open" on Windows.
void OpenBrowser(const std::string& url, std::ostream& err)
{
#ifdef _WIN32
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        err << "kv31ctl: the browser could not be opened; open the address above by hand\n";
#else
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        err << "kv31ctl: xdg-open could not be started; open the address above by hand\n";
        return;
    }
    // xdg-open may wait for a browser it started: reaped aside, never waited for here.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
#endif
}

// The HTTP status of a reading's failure: the module silent or the line gone is 503, a reply
// that refuses is 400.
int StatusOf(int code)
{
    return code == kException ? 400 : 503;
}

// A JSON answer in the layout of kv31ctl's documents (whole numbers without a fraction), so
// that it reads as get --json prints it.
web::Response JsonAnswer(const Json& value, int status = 200)
{
    web::Response r;
    r.status = status;
    r.body = JsonText(value, true);
    return r;
}

void AddRoutes(web::Router& router, Line& line, web::JobQueue& queue, web::EventHub& hub)
{
    router.Add("GET", "/api/state", [&line](const web::Request&) { return JsonAnswer(StateJson(line)); });

    // GET /api/values?name=id&name=baud[&unit=V]: get --json's object.
    router.Add("GET", "/api/values", web::Handler([&line, &queue, &hub](const web::Request& request, const web::Respond& respond) {
                   std::vector<const Parameter*> params;
                   for (const std::string& name : request.QueryAll("name")) {
                       const Parameter* p = FindParameter(name);
                       if (!p) {
                           respond(web::Response::Error(400, "unknown name \"" + Excerpt(name) + "\" (kv31ctl names lists them); nothing was sent"));
                           return;
                       }
                       params.push_back(p);
                   }
                   if (params.empty()) {
                       respond(web::Response::Error(400, "give one or more names: /api/values?name=id&name=baud"));
                       return;
                   }
                   Unit unit = line.unit;
                   if (const auto text = request.Query("unit")) {
                       const auto u = ParseUnit(*text);
                       if (!u) {
                           respond(web::Response::Error(400, "unit: raw, V or mA"));
                           return;
                       }
                       unit = *u;
                   }
                   if (!line.session) {
                       respond(NotOpen(line));
                       return;
                   }
                   const bool queued = queue.Submit([&line, &hub, params, unit, respond] {
                       if (!line.session)
                           return respond(NotOpen(line));
                       const ValuesRead r = ReadValues(*line.session, params, unit);
                       Note(line, r.code);
                       if (r.code == kOk) {
                           hub.PublishText("values", JsonText(r.json, true));
                           respond(JsonAnswer(r.json));
                           return;
                       }
                       respond(JsonAnswer(Json{{"error", r.why}, {"values", r.json}}, StatusOf(r.code)));
                   });
                   if (!queued)
                       respond(web::Response::Error(503, "too many requests wait for the line; try again"));
               }));

    // GET /api/events: a Server-Sent Events stream ("values" after each reading, for now).
    router.Add("GET", "/api/events", [](const web::Request&) {
        web::Response r;
        r.eventStream = true;
        return r;
    });
    AddApiRoutes(router, line, queue, hub);
}

} // namespace

int CmdServe(Context& c)
{
    std::string host;
    int port = 0;
    std::string error;
    if (!web::ParseListen(c.o.listen.empty() ? kDefaultListen : c.o.listen, host, port, error))
        throw UsageError{error};
    std::string token = c.o.token;
    if (token.empty())
        if (const char* env = std::getenv("KV31_TOKEN"))
            token = env;
    if (!token.empty()) {
        if (const std::string problem = web::TokenProblem(token); !problem.empty())
            throw UsageError{(c.o.token.empty() ? "KV31_TOKEN: " : "--token: ") + problem};
    } else {
        token = web::RandomToken();
    }

    // The port, when one is given, is held (with its lock) for as long as the server runs.
    web::JobQueue queue;
    web::EventHub hub;
    Line line;
    if (const int e = OpenLine(line, c, queue, hub)) {
        StopLine(line);
        return e;
    }

    if (!web::IsLoopback(host))
        c.err << "kv31ctl: warning: " << host
              << " is not a loopback address: other machines may reach the server, and whoever reaches it with the token controls the module\n";
    web::Server server(hub);
    if (!server.Listen(host, port, error)) {
        c.err << "kv31ctl: " << error << '\n';
        StopLine(line);
        return kPortError;
    }
    web::Router router;
    AddRoutes(router, line, queue, hub);
    const web::Site site(web::AccessRules{token, host, server.Port()}, router);

    c.out << site.Address() << std::endl;
    if (!c.out)
        return kOutput;
    if (c.o.open)
        OpenBrowser(site.Address(), c.err);

    server.Run(site, c.interrupted);
    // What is on the line ends first (an exchange stops within a slice once interrupted); the
    // session then closes the port and releases its lock.
    queue.Stop();
    StopLine(line);
    return kOk;
}

} // namespace ctl
