// kv31ctl serve's API handlers on whatever a client may send: the input's first line is the
// request's method and target ("POST /api/apply?restart=1"), the rest its body, up to the
// server's body limit. The line service has no port and its worker takes no job, so only what
// a handler does before the line (parsing the body, a settings file, names, values, a trend or
// a search's options) runs. Whatever comes, the answer comes once, with a status the API gives,
// and an error is a JSON object whose reason stays short: no input is echoed unbounded.
#include "line_service.h"
#include "routes.h"

#include "events.h"
#include "job_queue.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Fixture {
    ctl::Options options;
    std::atomic<bool> interrupted{false};
    web::JobQueue queue;
    web::EventHub hub;
    serve::LineService line{options, interrupted, queue, hub};
    web::Router router;
    Fixture()
    {
        // Nothing reaches a port: a job for the worker is refused (503) instead.
        queue.Stop();
        serve::AddRoutes(router, line);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture f;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto eol = input.find('\n');
    const std::string head = input.substr(0, eol);
    const auto space = head.find(' ');
    if (space == std::string::npos)
        return 0;
    web::Request r;
    r.method = head.substr(0, space);
    if (!web::SplitTarget(head.substr(space + 1), r.path, r.query))
        return 0;
    r.body = eol == std::string::npos ? std::string() : input.substr(eol + 1);

    int answers = 0;
    f.router.Route(r, [&](web::Response answer) {
        ++answers;
        static const std::set<int> statuses = {200, 202, 400, 404, 405, 503};
        Check(statuses.count(answer.status) == 1);
        if (answer.status >= 400) {
            const auto json = web::Json::parse(answer.body, nullptr, false);
            Check(json.is_object() && json.contains("error") && json["error"].is_string());
            Check(json["error"].get<std::string>().size() <= 1024);
        }
    });
    Check(answers == 1);
    return 0;
}
