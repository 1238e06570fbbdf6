// kv31ctl serve: the module as a web page and an HTTP API. The server (src/web) runs on this
// thread; everything that goes on the line is a job for one worker on which the line service
// runs, so requests from several tabs and scripts take turns on the line.
#include "serve.h"

#include "kept_token.h"
#include "line_service.h"
#include "page_assets.h"
#include "routes.h"

#include "events.h"
#include "job_queue.h"
#include "http_server.h"
#include "site.h"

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

namespace serve {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8031";
// Without --listen, the ports after the default that are tried when it is taken.
constexpr int kFreePortTries = 20;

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

} // namespace

bool ListenOnFreePort(web::Server& server, const std::string& host, int port, int tries, std::ostream& err, std::string& error)
{
    bool inUse = false;
    if (server.Listen(host, port, error, &inUse))
        return true;
    if (!inUse)
        return false;
    if (tries == 0 || port == 0) {
        error += " (another kv31ctl serve, or another program, listens there?); give another address with --listen ADDR:PORT (port 0 takes any free one)";
        return false;
    }
    const std::string first = error;
    for (int next = port + 1; next <= port + tries && next <= 65535; ++next) {
        if (server.Listen(host, next, error, &inUse)) {
            err << "kv31ctl: " << host << ':' << port << " is in use (another kv31ctl serve?); listening on " << host << ':' << next << " instead\n";
            return true;
        }
        if (!inUse)
            return false;
    }
    error = first + ", and so are the " + std::to_string(tries) + " ports after it; give a free one with --listen ADDR:PORT (port 0 takes any free one)";
    return false;
}

int CmdServe(ctl::Context& c)
{
    using ctl::UsageError;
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
    } else if (c.o.keepToken) {
        token = KeptToken(KeptTokenPath(), error);
        if (token.empty()) {
            c.err << "kv31ctl: --keep-token: " << error << '\n';
            return ctl::kUsage;
        }
    } else {
        token = web::RandomToken();
    }

    // The port, when one is given, is held (with its lock) for as long as the server runs.
    web::JobQueue queue;
    web::EventHub hub;
    ctl::Options options = c.o;
    options.verbose = false;
    LineService line(options, c.interrupted, queue, hub);
    if (const int e = line.Start(error)) {
        if (e == ctl::kUsage)
            throw UsageError{error};
        c.err << "kv31ctl: " << error << '\n';
        return e;
    }

    if (!web::IsLoopback(host))
        c.err << "kv31ctl: warning: " << host
              << " is not a loopback address: other machines may reach the server, and whoever reaches it with the token controls the module\n";
    web::Server server(hub);
    if (!ListenOnFreePort(server, host, port, c.o.listen.empty() ? kFreePortTries : 0, c.err, error)) {
        c.err << "kv31ctl: " << error << '\n';
        return ctl::kPortError;
    }
    web::Router router;
    AddRoutes(router, line);
    const web::Site site(web::AccessRules{token, host, server.Port()}, router, PageAssets());

    c.out << site.Address() << std::endl;
    if (!c.out)
        return ctl::kOutput;
    if (c.o.open)
        OpenBrowser(site.Address(), c.err);

    server.Run(site, c.interrupted);
    // What is on the line ends first (an exchange stops within a slice once interrupted); the
    // session then closes the port and releases its lock.
    line.Interrupt();
    queue.Stop();
    line.Stop();
    return ctl::kOk;
}

} // namespace serve
