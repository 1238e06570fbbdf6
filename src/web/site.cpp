/*
 * Decides what each parsed request gets. Site::Handle first swaps a token given in the address for
 * a cookie. It then applies the access rules: Host, Origin, body size, and then a bearer token or
 * the cookie. After that it serves a built-in asset or passes the request to the Router, whose
 * handlers answer through a Respond callback, and every answer goes out through one wrapper that
 * adds the common headers. The helpers it leans on are target splitting and percent decoding,
 * random tokens and their comparison, and the parsing of a listen address. RefusalOfHead lets the
 * rules be applied to a request's head before its body is read.
 */
#ifdef _WIN32
// rand_s, the C runtime's call of the system's cryptographic generator, is declared only with
// this set before the first include of stdlib.h.
#define _CRT_RAND_S
#endif
#include "site.h"

#include "assets.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace web {

// ---- requests, responses and routes

std::optional<std::string> Request::Query(const std::string& name) const
{
    // The first pair with this name wins: for "?a=1&a=2" this gives "1", while QueryAll gives both
    // in order.
    for (const auto& [key, value] : query)
        if (key == name)
            return value;
    return std::nullopt;
}

std::vector<std::string> Request::QueryAll(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : query)
        if (key == name)
            values.push_back(value);
    return values;
}

namespace {

// A piece of a request named in an error: at most its first 60 bytes, so that an answer never
// echoes a long path or method back.
std::string Shortened(const std::string& text)
{
    constexpr std::size_t kMost = 60;
    // A 100-byte path comes back as its first 60 bytes followed by "...", 63 bytes in all.
    return text.size() <= kMost ? text : text.substr(0, kMost) + "...";
}

} // namespace

Response Response::JsonBody(const Json& value, int status)
{
    Response r;
    r.status = status;
    // Invalid UTF-8 in a value (a name from a request, say) is replaced rather than thrown on.
    r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

Response Response::Error(int status, const std::string& message)
{
    // The message becomes {"error": message}, so a client finds the reason under the same key
    // whatever the status.
    return JsonBody(Json{{"error", message}}, status);
}

std::optional<std::string> PercentDecode(const std::string& text, bool plusIsSpace)
{
    std::string out;
    // Decoded text is never longer than its input, so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' needs two characters after it, so "%4" or a trailing '%' refuses the whole
            // text rather than copying it as it is.
            if (i + 2 >= text.size())
                return std::nullopt;
            // A negative result means the character is not a hex digit, so "%zz" is refused; "%41"
            // gives 4*16+1 = 65, which is 'A'.
            const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            // '+' stands for a space only where plusIsSpace is set (the query); in a path it stays
            // a plus.
            out += plusIsSpace && c == '+' ? ' ' : c;
        }
    }
    return out;
}

bool SplitTarget(const std::string& target, std::string& path, std::vector<std::pair<std::string, std::string>>& query)
{
    // The query is cleared first, so a refused target leaves no pairs from an earlier call.
    query.clear();
    if (target.empty() || target[0] != '/')
        return false;
    const auto mark = target.find('?');
    // Only the part before the first '?' is the path; it is decoded before the checks, so
    // "/%2e%2e" and "%00" are caught as "/.." and NUL.
    const auto decodedPath = PercentDecode(target.substr(0, mark), false);
    // A path with a NUL or a dot segment is no name of ours.
    if (!decodedPath || decodedPath->find('\0') != std::string::npos || decodedPath->find("/..") != std::string::npos)
        return false;
    path = *decodedPath;
    if (mark == std::string::npos)
        return true;
    const std::string rest = target.substr(mark + 1);
    std::size_t start = 0;
    // The loop runs while start <= size, so the text after a trailing '&' and an empty query are
    // each looked at once; empty pairs are skipped, so "a=1&&b" gives (a,"1") and (b,"").
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const auto key = PercentDecode(pair.substr(0, eq), true);
            // A pair without '=' is a key with an empty value.
            const auto value = PercentDecode(eq == std::string::npos ? std::string() : pair.substr(eq + 1), true);
            // One badly escaped key or value refuses the whole target, not just that pair.
            if (!key || !value)
                return false;
            query.emplace_back(*key, *value);
        }
        start = end + 1;
    }
    return true;
}

void Router::Add(std::string method, std::string path, Handler handler)
{
    m_routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Router::Add(std::string method, std::string path, std::function<Response(const Request&)> handler)
{
    // A plain handler is wrapped so that its result goes to respond at once; the other overload
    // lets a handler keep respond and answer later.
    Add(std::move(method), std::move(path), Handler([handler = std::move(handler)](const Request& request, const Respond& respond) {
            respond(handler(request));
        }));
}

void Router::Route(const Request& request, const Respond& respond) const
{
    bool pathKnown = false;
    // Routes are tried in the order they were added, and the first with the same path and method
    // answers, so a later duplicate never runs; paths must match exactly.
    for (const Entry& e : m_routes) {
        if (e.path != request.path)
            continue;
        pathKnown = true;
        if (e.method == request.method) {
            e.handler(request, respond);
            return;
        }
    }
    if (pathKnown) {
        // The Allow header lists every method added for this path in the order added, such as
        // "GET, POST".
        std::string allowed;
        for (const Entry& e : m_routes)
            if (e.path == request.path)
                allowed += (allowed.empty() ? "" : ", ") + e.method;
        Response r = Response::Error(405, Shortened(request.method) + " is not allowed on " + Shortened(request.path));
        r.headers.emplace_back("Allow", allowed);
        respond(std::move(r));
        return;
    }
    // No route has this path at all.
    respond(Response::Error(404, "no such resource: " + Shortened(request.path)));
}

// ---- tokens

std::string RandomToken()
{
    // 32 random bytes, 256 bits, which are written out as hex digits below.
    std::array<std::uint8_t, 32> bytes{};
#ifdef _WIN32
    // rand_s gives 32 bits a call, so eight calls fill the 32 bytes, the lowest byte of each value
    // first.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        unsigned int v = 0;
        if (rand_s(&v) != 0)
            throw std::runtime_error("the system's random generator failed");
        for (std::size_t k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
#else
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may fill fewer bytes than asked or be cut short by a signal (EINTR), so the
        // loop goes on from where it stopped until all 32 are set; any other failure throws
        // instead of returning a token with unfilled bytes.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the system's random generator failed");
        }
        got += static_cast<std::size_t>(n);
    }
#endif
    std::string token;
    for (std::uint8_t b : bytes)
        token += HexDigits(b, 2);
    return Lower(token);
}

std::string TokenProblem(const std::string& token)
{
    // An empty string means the token is acceptable; otherwise the reason is returned.
    if (token.size() < 16)
        return "a token needs at least 16 characters";
    // Only a URL's unreserved characters are allowed, so a token can stand in the address's query
    // and in a cookie without escaping.
    const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    });
    return plain ? std::string() : "a token holds only letters, digits and - . _ ~";
}

bool SameToken(std::string_view a, std::string_view b)
{
    // Every byte of the longer one is looked at, whatever differs first.
    const std::size_t n = std::max(a.size(), b.size());
    // A difference in length alone makes the answer false: "abc" against "abcd" starts diff at 1,
    // and the missing byte is compared as 0.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Two empty strings are not the same token here, so an empty cookie or header never matches.
    return diff == 0 && !a.empty();
}

std::string CookieName(int port)
{
    // There is one cookie name per port because browsers share a host's cookies across its ports,
    // so two servers on one machine would otherwise overwrite each other's token.
    return "kv31_token_" + std::to_string(port);
}

bool IsLoopback(const std::string& host)
{
    // Any address starting "127." counts, judged from its text alone; of names, only localhost
    // does.
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error)
{
    // The last ':' splits host from port, so "[::1]:8031" gives "[::1]" and 8031; a text that
    // starts with ':' has no host and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "--listen: give ADDR:PORT, such as 127.0.0.1:8031";
        return false;
    }
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    const std::optional<long long> number = ParseWhole(digits, 0, 65535);
    // The port must be at most five plain digits within the range, so "+80", " 80" and "080000"
    // are refused whatever ParseWhole would take.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos || !number) {
        error = "--listen: the port \"" + digits + "\" is not a number from 0 to 65535";
        return false;
    }
    port = static_cast<int>(*number);
    // For [IPv6], the characters between the brackets may only be hex digits, ':' and '.', so the
    // first other character found must be the closing bracket.
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']'
                    && host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    const bool v4 = host.find_first_not_of("0123456789.") == std::string::npos && std::count(host.begin(), host.end(), '.') == 3;
    // localhost is the only name taken; any other name is refused.
    if (!v6 && !v4 && host != "localhost") {
        error = "--listen: \"" + host + "\" is not an IPv4 address, [IPv6 address] or localhost";
        return false;
    }
    return true;
}

// ---- the site

namespace {

bool IsWildcard(const std::string& host)
{
    // These are the addresses meaning every interface, in either family, with or without brackets.
    return host == "0.0.0.0" || host == "::" || host == "[::]";
}

// An address written as digits: a Host naming one cannot have been rebound by a DNS answer.
bool IsAddressLiteral(const std::string& host)
{
    // A literal is a bracketed IPv6 address or a text of digits and dots only, so names such as
    // localhost are not literals.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsStateChanging(const std::string& method)
{
    // Any other method, unknown ones included, is treated as a change.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The value of a cookie in a Cookie header ("a=1; b=2").
std::string CookieValue(const std::string& header, const std::string& name)
{
    std::size_t start = 0;
    while (start < header.size()) {
        auto end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        // Each item is trimmed of spaces, so "a=1; kv=2" yields "kv=2" for the second item.
        const std::string item(Trim(std::string_view(header).substr(start, end - start), " "));
        // The name must be followed at once by '=': for the name "t", "tx=1" is passed over, while
        // "t=" gives an empty value, the same as no cookie; the first match wins.
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

} // namespace

void AddCommonHeaders(Response& r)
{
    // Scripts and other resources may come only from this origin, plugins are off, the page cannot
    // be framed and forms post only back here.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

const Asset* FindAsset(Assets assets, std::string_view path)
{
    // This is a linear search by exact path, and the first asset with that path is used.
    for (const Asset& a : assets)
        if (a.path == path)
            return &a;
    return nullptr;
}

Site::Site(AccessRules rules, const Router& router, Assets assets)
    : m_rules(std::move(rules))
    , m_router(router)
    , m_assets(assets)
{
}

std::string Site::Address() const
{
    const std::string host = IsWildcard(m_rules.listenHost) ? "127.0.0.1" : m_rules.listenHost;
    return "http://" + host + ":" + std::to_string(m_rules.port) + "/?token=" + m_rules.token;
}

bool Site::KnownHost(const std::string& hostAndPort) const
{
    // The Host must end in this port: on port 8031, "localhost:8031" passes, while "localhost"
    // without a port or "localhost:80" does not.
    const std::string suffix = ":" + std::to_string(m_rules.port);
    if (hostAndPort.size() <= suffix.size() || hostAndPort.compare(hostAndPort.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // The host is lowered, so "LOCALHOST:8031" passes too.
    const std::string host = Lower(hostAndPort.substr(0, hostAndPort.size() - suffix.size()));
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == m_rules.listenHost)
        return true;
    // Listening on every address: any address of the machine, written as digits.
    return IsWildcard(m_rules.listenHost) && IsAddressLiteral(host);
}

namespace {

// Whether a request is a browser opening a page (rather than a script or the page's own fetch):
// it asks for HTML.
bool WantsPage(const Request& request)
{
    // This goes by the Accept header: a fetch that asks only for JSON does not name text/html.
    return (request.method == "GET" || request.method == "HEAD") && Lower(request.accept).find("text/html") != std::string::npos;
}

// The page a browser gets instead of the API's JSON 401: where the address with the token is
// printed, what --open and --keep-token do; in English and Chinese, the browser's language
// first. Nothing of the request is written into it.
Response KeyPage(const Request& request, const AccessRules& rules, bool stale)
{
    // The example address never holds the token itself, since anyone who reaches the page sees it;
    // it shows "..." in its place.
    const std::string host = IsWildcard(rules.listenHost) ? "127.0.0.1" : rules.listenHost;
    const std::string example = "http://" + host + ":" + std::to_string(rules.port) + "/?token=...";
    const std::string en = std::string("<section lang=\"en\">\n<h1>KV31-P: open the address with the token</h1>\n")
                           + (stale ? "<p>The key this browser holds is from an earlier start of kv31ctl serve: each start makes a new one.</p>\n" : "")
                           + "<p>This page opens from the address kv31ctl serve printed when it started: a line such as <code>" + example
                           + "</code> in the terminal or window where it runs. Open that address once; the browser then keeps the key for as long as this server runs.</p>\n"
                             "<ul>\n<li><code>kv31ctl serve --open</code> opens the page in the default browser itself, key and all.</li>\n"
                             "<li><code>kv31ctl serve --keep-token</code> keeps one key in your own settings (readable by you alone) and uses it at every start, so a bookmark of the address keeps working.</li>\n</ul>\n</section>\n";
    const std::string zh = std::string("<section lang=\"zh-CN\">\n<h1>KV31-P：请打开带令牌的地址</h1>\n")
                           + (stale ? "<p>此浏览器保存的令牌来自 kv31ctl serve 的上一次启动：每次启动都会生成新的令牌。</p>\n" : "")
                           + "<p>本页面需从 kv31ctl serve 启动时显示的地址打开：在运行它的终端或窗口中有一行，例如 <code>" + example
                           + "</code>。打开该地址一次后，浏览器会保存令牌，直到该服务停止。</p>\n"
                             "<ul>\n<li><code>kv31ctl serve --open</code> 会自动用默认浏览器打开带令牌的页面。</li>\n"
                             "<li><code>kv31ctl serve --keep-token</code> 将令牌保存在您自己的设置中（仅您本人可读），每次启动都使用同一个令牌，因此地址可以加入书签。</li>\n</ul>\n</section>\n";
    // Chinese comes first only when the Accept-Language header starts with "zh"; any other header,
    // or none, puts English first.
    const bool chineseFirst = Lower(request.acceptLanguage).rfind("zh", 0) == 0;
    Response r;
    r.status = 401;
    r.contentType = "text/html; charset=utf-8";
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::string("<!DOCTYPE html>\n<html lang=\"") + (chineseFirst ? "zh-CN" : "en") + "\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>KV31-P</title>\n</head>\n<body id=\"key-needed\">\n"
             + (chineseFirst ? zh + "<hr>\n" + en : en + "<hr>\n" + zh) + "</body>\n</html>\n";
    return r;
}

} // namespace

std::optional<Response> Site::Refusal(const Request& request, bool& byBearer) const
{
    // Rules decides, and only its 401 may become the help page; the stale note shows when a cookie
    // of this port's name or a ?token was sent, meaning a key was given but not the current one.
    std::optional<Response> refused = Rules(request, byBearer);
    // A browser that opens a page without the key (or with one of an earlier start) is told
    // how to get in; scripts and the page's own requests keep the JSON answer.
    if (refused && refused->status == 401 && WantsPage(request))
        return KeyPage(request, m_rules, !CookieValue(request.cookie, CookieName(m_rules.port)).empty() || request.Query("token").has_value());
    return refused;
}

std::optional<Response> Site::Rules(const Request& request, bool& byBearer) const
{
    // byBearer is cleared first, so a refusal never leaves it set from an earlier call.
    byBearer = false;
    // A name that is not ours is a page that had its name rebound to this machine.
    if (!KnownHost(request.host))
        return Response::Error(403, "the Host header does not name this server");
    const std::string ownOrigin = "http://" + request.host;
    const bool hasOrigin = !request.origin.empty();
    if (hasOrigin && request.origin != ownOrigin)
        return Response::Error(403, "requests from another site are refused");
    // Up to m_rules.maxBody bytes are taken; one byte more gives 413.
    if (request.body.size() > m_rules.maxBody)
        return Response::Error(413, "the request body is larger than " + std::to_string(m_rules.maxBody) + " bytes");
    static const std::string bearer = "Bearer ";
    // A header that is just "Bearer " with nothing after it, or another scheme, falls through to
    // the cookie check as if there were no header.
    if (request.authorization.size() > bearer.size() && request.authorization.compare(0, bearer.size(), bearer) == 0) {
        if (!SameToken(request.authorization.substr(bearer.size()), m_rules.token))
            return Response::Error(401, "wrong token");
        // A right bearer token is enough on its own, so the Origin rule for the cookie below is
        // not applied; the caller learns of this through byBearer.
        byBearer = true;
        return std::nullopt;
    }
    const std::string cookie = CookieValue(request.cookie, CookieName(m_rules.port));
    if (cookie.empty())
        return Response::Error(401, "a token is needed: open the address kv31ctl serve printed, or send Authorization: Bearer TOKEN");
    // A missing cookie and a wrong cookie both give 401, and only a right cookie reaches the
    // Origin rule, so a change without Origin gets 403 only when the cookie holds.
    if (!SameToken(cookie, m_rules.token))
        return Response::Error(401, "wrong token");
    // A page of another site can make the browser send the cookie; its request cannot carry
    // our Origin.
    if (IsStateChanging(request.method) && !hasOrigin)
        return Response::Error(403, "a change needs the page's Origin header (or Authorization: Bearer)");
    return std::nullopt;
}

std::optional<Response> Site::RefusalOfHead(const Request& head) const
{
    // The tokened address is judged by its token, in Handle.
    if (head.method == "GET" && head.path == "/" && head.Query("token"))
        return std::nullopt;
    // byBearer is not used here; Handle works it out again once the whole request has come.
    bool byBearer = false;
    return Refusal(head, byBearer);
}

void Site::Handle(const Request& request, const Respond& respond) const
{
    // Every answer, refusals and redirects included, goes through this wrapper; JSON answers get
    // no-store unless they are event streams, and other types keep the Cache-Control they set.
    const Respond withHeaders = [respond](Response r) {
        AddCommonHeaders(r);
        if (!r.eventStream && r.contentType == "application/json")
            r.headers.emplace_back("Cache-Control", "no-store");
        respond(std::move(r));
    };
    // The tokened address: the token is swapped for a cookie and left out of the address, so
    // that it stays out of the history and of what a user copies.
    if (request.method == "GET" && request.path == "/" && request.Query("token")) {
        bool byBearer = false;
        // The rules run on a copy without Authorization and Cookie, so past the Host, Origin and
        // size checks they can only end in 401; a 403 or 413 is sent, a 401 is passed over, and
        // the token in the address alone decides.
        Request bare = request;
        bare.authorization.clear();
        bare.cookie.clear();
        const std::optional<Response> refused = Refusal(bare, byBearer);
        if (refused && refused->status != 401) {
            withHeaders(*refused);
            return;
        }
        // A wrong token in the address gets the help page with its stale note when a browser asks
        // for a page, and a JSON 401 otherwise.
        if (!SameToken(*request.Query("token"), m_rules.token)) {
            withHeaders(WantsPage(request) ? KeyPage(request, m_rules, true) : Response::Error(401, "wrong token"));
            return;
        }
        // The 303 sends the browser to "/" with GET, so the address with the token leaves the
        // address bar; HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict
        // keeps other sites' requests from carrying it.
        Response r;
        r.status = 303;
        r.contentType = "text/plain; charset=utf-8";
        r.headers.emplace_back("Location", "/");
        r.headers.emplace_back("Set-Cookie", CookieName(m_rules.port) + "=" + m_rules.token + "; Path=/; HttpOnly; SameSite=Strict");
        r.headers.emplace_back("Cache-Control", "no-store");
        withHeaders(std::move(r));
        return;
    }
    bool byBearer = false;
    if (std::optional<Response> refused = Refusal(request, byBearer)) {
        withHeaders(std::move(*refused));
        return;
    }
    // Assets are looked at before routes, so a route added at an asset's path is never reached.
    if (const Asset* asset = FindAsset(m_assets, request.path)) {
        // Only GET is taken here: HEAD, POST or any other method gets 405 with Allow: GET.
        if (request.method != "GET") {
            Response r = Response::Error(405, Shortened(request.method) + " is not allowed on " + Shortened(request.path));
            r.headers.emplace_back("Allow", "GET");
            withHeaders(std::move(r));
            return;
        }
        Response r;
        r.contentType = std::string(asset->contentType);
        r.headers.emplace_back("ETag", std::string(asset->etag));
        // Kept, but asked again each time: a new build's files replace the old at once.
        r.headers.emplace_back("Cache-Control", "no-cache");
        // A header equal to the stored ETag gets 304 with no body; any other value gets the whole
        // file.
        if (request.ifNoneMatch == asset->etag)
            r.status = 304;
        else
            r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
        withHeaders(std::move(r));
        return;
    }
    // Past the rules and the assets, the router answers with 404, 405 or the route's own handler,
    // each through withHeaders.
    m_router.Route(request, withHeaders);
}

} // namespace web
