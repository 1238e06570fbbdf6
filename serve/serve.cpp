// kv31ctl serve: the module as a web page and an HTTP API. The server (src/web) runs on this
// thread; everything that goes on the line is a job for one worker on which the line service
// runs, so requests from several tabs and scripts take turns on the line.
#include "serve.h"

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
    if (!server.Listen(host, port, error)) {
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
