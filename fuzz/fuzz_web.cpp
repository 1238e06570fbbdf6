// The request handling that is ours, before and after Beast has parsed a request: the target's
// split and decoding, the access rules (Host, Origin, token as Bearer or cookie), the routes and
// a JSON body through the bounded reader. The input is the request's fields one a line: method,
// target, Host, Origin, Authorization, Cookie, then the body. Whatever comes, the answer is one
// of the expected statuses with the headers every answer carries, a refusal is a JSON object
// with its reason, no handler runs for a request without the token and our Host, what the
// rules refuse by a request's head alone they refuse alike with its body, and the bounded
// reader takes what nlohmann's parser takes within its bounds, with a short reason for what it
// refuses.
#include "json_reader.h"
#include "site.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr const char* kToken = "fuzz-token-0123456789";

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

std::string Header(const web::Response& r, const std::string& name)
{
    for (const auto& [key, value] : r.headers)
        if (key == name)
            return value;
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string fields[6];
    std::size_t at = 0;
    for (std::string& f : fields) {
        const auto end = input.find('\n', at);
        if (end == std::string::npos) {
            f = input.substr(std::min(at, input.size()));
            at = input.size() + 1;
            continue;
        }
        f = input.substr(at, end - at);
        at = end + 1;
    }
    const std::string body = at < input.size() ? input.substr(at) : std::string();

    web::Request r;
    r.method = fields[0];
    if (!web::SplitTarget(fields[1], r.path, r.query))
        return 0;
    Check(!r.path.empty() && r.path[0] == '/' && r.path.find("/..") == std::string::npos);
    r.host = fields[2];
    r.origin = fields[3];
    r.authorization = fields[4];
    r.cookie = fields[5];
    r.body = body;

    int reached = 0;
    web::Router router;
    router.Add("GET", "/api/values", [&](const web::Request& q) {
        ++reached;
        return web::Response::JsonBody({{"names", q.QueryAll("name")}});
    });
    // A body of names and values, as a write takes it.
    router.Add("POST", "/api/values", [&](const web::Request& q) {
        ++reached;
        const web::JsonRead read = web::ParseJson(q.body);
        const auto plain = web::Json::parse(q.body, nullptr, false);
        Check(read.error.size() < 300 && read.at <= q.body.size());
        if (read.ok())
            Check(read.value == plain);
        else if (read.fault == web::JsonFault::Syntax)
            Check(plain.is_discarded());
        const web::Json& json = read.value;
        if (!read.ok() || !json.is_object())
            return web::Response::Error(400, "the body is not a JSON object");
        for (const auto& [name, value] : json.items())
            if (!value.is_number() && !value.is_string())
                return web::Response::Error(400, name + ": a number or a text");
        return web::Response::JsonBody(json);
    });
    web::Site site(web::AccessRules{kToken, "127.0.0.1", 8031, 4096}, router, {});

    // What the rules refuse by the head alone is refused alike with the body, and reaches no route.
    web::Request head = r;
    head.body.clear();
    const std::optional<web::Response> early = site.RefusalOfHead(head);

    int answers = 0;
    site.Handle(r, [&](web::Response answer) {
        ++answers;
        if (early)
            Check(answer.status == early->status);
        static const std::set<int> statuses = {200, 303, 304, 400, 401, 403, 404, 405, 413};
        Check(statuses.count(answer.status) == 1);
        Check(Header(answer, "Content-Security-Policy").rfind("default-src 'self'; script-src 'self'", 0) == 0);
        Check(Header(answer, "X-Content-Type-Options") == "nosniff");
        if (answer.status >= 400) {
            const auto json = web::Json::parse(answer.body, nullptr, false);
            Check(json.is_object() && json.contains("error") && json["error"].is_string());
        }
        if (answer.status == 303)
            Check(Header(answer, "Set-Cookie").find(std::string("=") + kToken + ";") != std::string::npos && r.Query("token") == kToken);
    });
    Check(answers == 1);
    Check(!(early && reached));
    if (reached) {
        const bool bearer = r.authorization == std::string("Bearer ") + kToken;
        const bool cookie = r.cookie.find(std::string("kv31_token_8031=") + kToken) != std::string::npos;
        Check(bearer || cookie);
        Check(r.body.size() <= 4096);
        Check(r.origin.empty() || r.origin == "http://" + r.host);
        if (!bearer && r.method != "GET")
            Check(r.origin == "http://" + r.host);
    }
    Check(web::SameToken(fields[4], fields[5]) == (fields[4] == fields[5] && !fields[4].empty()));
    return 0;
}
