// The web room's plain types: a request as the routes see it, the response they give, and the
// table of routes. Nothing here knows sockets, so routing and the access rules run (and are
// tested and fuzzed) without a server; http_server.h puts them on the network.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {

using Json = nlohmann::json;

struct Request {
    std::string method;                                      // GET, POST, ...
    std::string path;                                        // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order, repeats kept
    std::string host;                                        // the Host header
    std::string origin;                                      // the Origin header, empty if none
    std::string authorization;                               // the Authorization header
    std::string cookie;                                      // the Cookie header
    std::string ifNoneMatch;                                 // the If-None-Match header (assets)
    std::string accept;                                      // the Accept header: a browser's page asks text/html
    std::string acceptLanguage;                              // the Accept-Language header
    std::string body;

    // The first value of a query parameter, or nothing.
    std::optional<std::string> Query(const std::string& name) const;
    // Every value of a query parameter, in order (name=id&name=baud).
    std::vector<std::string> QueryAll(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // besides the ones every response has
    // The answer is a Server-Sent Events stream: the server sends the headers and then the
    // events of its hub until the client goes.
    bool eventStream = false;

    static Response JsonBody(const Json& value, int status = 200);
    // {"error": message}
    static Response Error(int status, const std::string& message);
};

// Hands a handler's response back to the server. It may be called from any thread, once; a
// response for a client that has gone is dropped.
using Respond = std::function<void(Response)>;
// A route's handler. It answers at once (calling respond before it returns) or later, for
// instance from the worker that owns the line (JobQueue); it never blocks the server.
using Handler = std::function<void(const Request&, Respond)>;

// Splits a request target into its decoded path and query; false for a malformed one (a bad
// percent escape, a path that is not absolute).
bool SplitTarget(const std::string& target, std::string& path, std::vector<std::pair<std::string, std::string>>& query);
// The %XX escapes and (in a query) '+' decoded; nothing for a malformed escape.
std::optional<std::string> PercentDecode(const std::string& text, bool plusIsSpace);

// Method and path to handler. A path that some route has but not with this method is 405.
class Router {
public:
    void Add(std::string method, std::string path, Handler handler);
    // A handler that answers at once.
    void Add(std::string method, std::string path, std::function<Response(const Request&)> handler);
    // Calls the route's handler, or responds 404 or 405.
    void Route(const Request& request, const Respond& respond) const;

private:
    struct Entry {
        std::string method, path;
        Handler handler;
    };
    std::vector<Entry> m_routes;
};

} // namespace web
