// The web room without sockets: the access rules and routes as one table of requests, the
// target and token helpers, the bounded JSON reader, the event hub's bound and the line's job
// queue.
#include "assets.h"
#include "page_assets.h"
#include "events.h"
#include "job_queue.h"
#include "json_reader.h"
#include "site.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using web::Request;
using web::Response;

// The token the test site is built with. WrongBearer differs from it in the last letter only and
// BearerOfAnotherLength drops that letter (19 characters against 20), so both a one-letter change
// and a shorter token must fail.
constexpr const char* kToken = "T0123456789abcdefXYZ";
constexpr int kPort = 8031;
const std::string kHost = "127.0.0.1:8031";
// The cookie's name carries the port, so CookieOfAnotherPort, which has the right token under the
// name for 9999, is refused with 401.
const std::string kCookie = "kv31_token_8031=" + std::string(kToken);
const std::string kBearer = "Bearer " + std::string(kToken);
// Origin a cookie-authorised write must carry; the same write with no Origin, or a foreign one,
// gets 403.
const std::string kOwnOrigin = "http://127.0.0.1:8031";

// A site with two routes on one path; `reached` counts the calls that got to a handler (what
// would have gone on the line).
struct TestSite {
    // The router is declared before the site, so it is built first and exists when the site is
    // made from it; the routes are added only after that, in the body.
    TestSite()
        : site(web::AccessRules{kToken, "127.0.0.1", kPort}, router, serve::PageAssets())
    {
        router.Add("GET", "/api/thing", [this](const Request&) {
            ++reached;
            return Response::JsonBody({{"ok", true}});
        });
        // Parsing with a null callback and exceptions off yields a discarded value rather than
        // throwing. `reached` is counted before the check, which is why MalformedJsonBody expects
        // both 400 and a reached handler.
        router.Add("POST", "/api/thing", [this](const Request& r) {
            ++reached;
            const auto body = web::Json::parse(r.body, nullptr, false);
            if (body.is_discarded() || !body.is_object())
                return Response::Error(400, "the body is not a JSON object");
            return Response::JsonBody(body);
        });
    }
    // The answer has to arrive through the callback while site.Handle runs; if it does not, the
    // expectation fails and a default Response comes back, so the case's later checks fail too
    // instead of crashing.
    Response Handle(const Request& r)
    {
        std::optional<Response> answer;
        site.Handle(r, [&](Response response) { answer = std::move(response); });
        EXPECT_TRUE(answer.has_value()) << "no answer to " << r.method << ' ' << r.path;
        return answer.value_or(Response{});
    }
    // Returns the value of the first header whose name matches exactly, with case kept, or an
    // empty string. An absent header and an empty one therefore read alike, and the
    // Access-Control-Allow-Origin check counts on this.
    static std::string Header(const Response& r, const std::string& name)
    {
        for (const auto& [key, value] : r.headers)
            if (key == name)
                return value;
        return {};
    }
    web::Router router;
    web::Site site;
    // 0 or 1 in each access case, since every case builds a fresh TestSite and handles exactly one
    // request.
    int reached = 0;
};

// An empty host, origin, authorization or cookie stands for a header that was not sent; `status`
// is the answer expected from the site.
struct AccessCase {
    const char* name;
    const char* method;
    std::string target;
    std::string host, origin, authorization, cookie, body;
    int status;
    bool reaches; // the route's handler runs
};

std::vector<AccessCase> AccessCases()
{
    // 1048577 bytes, one past 1 MiB. OversizedBody expects 413 for it, and expects the handler not
    // to run.
    const std::string big((1 << 20) + 1, 'x');
    // Some rows show the order of the checks. UnknownRouteWithoutToken gets 401 and not 404, so
    // the token is checked before the route. "localhost" without a port is refused although
    // "localhost:8031" passes. PageWithCookie gets 200 with no handler run, because the page is
    // served from the assets and not through the router.
    return {
        {"NoToken", "GET", "/api/thing", kHost, "", "", "", "", 401, false},
        {"WrongBearer", "GET", "/api/thing", kHost, "", "Bearer T0123456789abcdefXYz", "", "", 401, false},
        {"BearerOfAnotherLength", "GET", "/api/thing", kHost, "", "Bearer T0123456789abcdefXY", "", "", 401, false},
        {"WrongCookie", "GET", "/api/thing", kHost, "", "", "kv31_token_8031=nope-nope-nope-nope", "", 401, false},
        {"CookieOfAnotherPort", "GET", "/api/thing", kHost, "", "", "kv31_token_9999=" + std::string(kToken), "", 401, false},
        {"Cookie", "GET", "/api/thing", kHost, "", "", "other=1; " + kCookie, "", 200, true},
        {"Bearer", "GET", "/api/thing", kHost, "", kBearer, "", "", 200, true},
        {"LocalhostHost", "GET", "/api/thing", "localhost:8031", "", kBearer, "", "", 200, true},
        {"Ipv6LoopbackHost", "GET", "/api/thing", "[::1]:8031", "", kBearer, "", "", 200, true},
        {"ForeignHost", "GET", "/api/thing", "evil.example:8031", "", kBearer, "", "", 403, false},
        {"ForeignHostWithoutPort", "GET", "/api/thing", "localhost", "", kBearer, "", "", 403, false},
        {"HostOfAnotherPort", "GET", "/api/thing", "127.0.0.1:8032", "", kBearer, "", "", 403, false},
        {"NoHost", "GET", "/api/thing", "", "", kBearer, "", "", 403, false},
        {"ForeignOriginOnARead", "GET", "/api/thing", kHost, "http://evil.example", kBearer, "", "", 403, false},
        {"NullOrigin", "GET", "/api/thing", kHost, "null", "", kCookie, "", 403, false},
        {"ForeignOriginOnAWriteWithCookie", "POST", "/api/thing", kHost, "http://evil.example", "", kCookie, "{}", 403, false},
        {"CookieWriteWithoutOrigin", "POST", "/api/thing", kHost, "", "", kCookie, "{}", 403, false},
        {"CookieWriteWithOwnOrigin", "POST", "/api/thing", kHost, kOwnOrigin, "", kCookie, "{\"a\":1}", 200, true},
        {"BearerWriteWithoutOrigin", "POST", "/api/thing", kHost, "", kBearer, "", "{\"a\":1}", 200, true},
        {"OversizedBody", "POST", "/api/thing", kHost, "", kBearer, "", big, 413, false},
        {"MalformedJsonBody", "POST", "/api/thing", kHost, "", kBearer, "", "{\"a\":", 400, true},
        {"UnknownRoute", "GET", "/api/nothing", kHost, "", kBearer, "", "", 404, false},
        {"WrongMethod", "DELETE", "/api/thing", kHost, "", kBearer, "", "", 405, false},
        {"UnknownRouteWithoutToken", "GET", "/api/nothing", kHost, "", "", "", "", 401, false},
        {"PageWithoutToken", "GET", "/", kHost, "", "", "", "", 401, false},
        {"PageWithCookie", "GET", "/", kHost, "", "", kCookie, "", 200, false},
        {"WriteToThePage", "POST", "/", kHost, kOwnOrigin, "", kCookie, "", 405, false},
        {"TokenAddressWrongToken", "GET", "/?token=T0123456789abcdefXYy", kHost, "", "", "", "", 401, false},
        {"TokenAddressForeignHost", "GET", std::string("/?token=") + kToken, "evil.example:8031", "", "", "", "", 403, false},
        {"TokenAddressForeignOrigin", "GET", std::string("/?token=") + kToken, kHost, "http://evil.example", "", "", "", 403, false},
    };
}

class AccessTest : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, RulesBeforeRoutes)
{
    const AccessCase& c = GetParam();
    // A new site for each case keeps `reached` from carrying over between rows.
    TestSite t;
    Request r;
    r.method = c.method;
    // The token-address rows put the token in the query, so SplitTarget has to pass it on for the
    // rules to see it.
    ASSERT_TRUE(web::SplitTarget(c.target, r.path, r.query));
    r.host = c.host;
    r.origin = c.origin;
    r.authorization = c.authorization;
    r.cookie = c.cookie;
    r.body = c.body;
    const Response answer = t.Handle(r);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(t.reached, c.reaches ? 1 : 0);
    // What the rules refuse by the head alone (before a body is read) is refused alike, and
    // nothing the route would get.
    Request head = r;
    // With the body cleared, RefusalOfHead sees only what a server has before reading a body. When
    // it does refuse, its status must match the full answer's status, and the case must be one
    // that never reaches a handler. When it does not refuse, nothing is checked here.
    head.body.clear();
    const std::optional<Response> early = t.site.RefusalOfHead(head);
    if (early) {
        EXPECT_EQ(early->status, answer.status) << early->body;
        EXPECT_FALSE(c.reaches) << early->body;
    }
    // Every answer carries the policy and no cross-origin permission.
    EXPECT_EQ(TestSite::Header(answer, "Content-Security-Policy").rfind("default-src 'self'; script-src 'self'; object-src 'none'", 0), 0U);
    // These headers are checked on every row, refusals and 404/405 included, and not only on
    // successful answers.
    EXPECT_EQ(TestSite::Header(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(TestSite::Header(answer, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(TestSite::Header(answer, "Access-Control-Allow-Origin"), "");
    // Every refusal has a JSON object body with a non-empty string under "error".
    if (c.status >= 400) {
        const auto body = web::Json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << answer.body;
        EXPECT_TRUE(body.contains("error") && body["error"].is_string() && !body["error"].get<std::string>().empty()) << answer.body;
        EXPECT_EQ(answer.contentType, "application/json");
    }
}

// Each test is named after its case's `name`, so the names must be unique and hold only letters,
// digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Web, AccessTest, testing::ValuesIn(AccessCases()), [](const auto& test) { return std::string(test.param.name); });

TEST(WebSite, TheTokenedAddressSetsTheCookieAndLeavesTheTokenOutOfTheAddress)
{
    TestSite t;
    Request r;
    r.method = "GET";
    ASSERT_TRUE(web::SplitTarget(std::string("/?token=") + kToken, r.path, r.query));
    r.host = kHost;
    const Response answer = t.Handle(r);
    // A 303 to "/" takes the token out of the address bar. The token then travels only in the
    // cookie, whose text starts with exactly kCookie followed by ';' and its attributes.
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(TestSite::Header(answer, "Location"), "/");
    const std::string cookie = TestSite::Header(answer, "Set-Cookie");
    EXPECT_EQ(cookie.rfind(kCookie + ";", 0), 0U) << cookie;
    for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    // Address() rebuilds the tokened address from the rules' host and port.
    EXPECT_EQ(t.site.Address(), std::string("http://127.0.0.1:8031/?token=") + kToken);
}

// A browser that opens a page without the key gets a page that says how to get in (in both
// languages, the browser's first); scripts and the page's own requests keep the JSON 401, and
// nothing reaches a route.
TEST(WebSite, ABrowserWithoutTheKeyGetsAPageThatSaysHowToGetIn)
{
    struct Case {
        const char* name;
        std::string target, accept, language, cookie;
        // Case fields: `page` means a text/html answer is expected and not JSON; `earlier` means
        // the page must mention an earlier start; `zhFirst` means the Chinese section must come
        // before the English one.
        bool page;     // text/html, else JSON
        bool earlier;  // says the key is from an earlier start
        bool zhFirst;
    };
    const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    for (const Case& c : {Case{"no key", "/", html, "en-US,en;q=0.9", "other=1", true, false, false},
                          Case{"no key, an API address typed", "/api/thing", html, "en-US", "", true, false, false},
                          Case{"a Chinese browser", "/", html, "zh-CN,zh;q=0.9,en;q=0.5", "", true, false, true},
                          Case{"a key of an earlier start", "/", html, "en", "kv31_token_8031=an-earlier-token-0123", true, true, false},
                          Case{"an address with an old token", "/?token=an-earlier-token-0123", html, "en", "", true, true, false},
                          Case{"the page's own fetch", "/api/thing", "*/*", "en", "", false, false, false},
                          Case{"a script", "/api/thing", "application/json", "", "", false, false, false}}) {
        SCOPED_TRACE(c.name);
        TestSite t;
        Request r;
        r.method = "GET";
        ASSERT_TRUE(web::SplitTarget(c.target, r.path, r.query));
        r.host = kHost;
        r.accept = c.accept;
        r.acceptLanguage = c.language;
        r.cookie = c.cookie;
        const Response answer = t.Handle(r);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(t.reached, 0);
        // Only targets without a token in the query are checked against RefusalOfHead. For those,
        // the early refusal must exist and have the same content type, so a refusal decided at the
        // head also gives a browser the HTML page.
        if (!r.Query("token")) {
            const std::optional<Response> early = t.site.RefusalOfHead(r);
            ASSERT_TRUE(early.has_value());
            EXPECT_EQ(early->contentType, answer.contentType);
        }
        if (!c.page) {
            EXPECT_EQ(answer.contentType, "application/json");
            EXPECT_TRUE(web::Json::parse(answer.body, nullptr, false).contains("error")) << answer.body;
            continue;
        }
        EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(TestSite::Header(answer, "Content-Security-Policy").rfind("default-src 'self'", 0), 0U);
        // The page has no script at all, which agrees with the policy's script-src 'self'.
        EXPECT_EQ(answer.body.find("<script"), std::string::npos);
        EXPECT_EQ(answer.body.find(kToken), std::string::npos) << "the page gives the key away";
        // Both languages' instructions are always present, in either order.
        for (const char* says : {"http://127.0.0.1:8031/?token=", "kv31ctl serve --open", "kv31ctl serve --keep-token", "printed", "请打开带令牌的地址"})
            EXPECT_NE(answer.body.find(says), std::string::npos) << says;
        EXPECT_EQ(answer.body.find("earlier start") != std::string::npos, c.earlier);
        EXPECT_EQ(answer.body.find("上一次启动") != std::string::npos, c.earlier);
        // The two positions are compared, so this holds exactly when the zh-CN section comes
        // first; "zh-CN,zh;q=0.9,en;q=0.5" is the one case that needs that.
        EXPECT_EQ(answer.body.find("<section lang=\"zh-CN\"") < answer.body.find("<section lang=\"en\""), c.zhFirst);
    }
}

TEST(WebSite, AssetsHaveTheirTypeAndAnEtagThatSavesTheTransfer)
{
    TestSite t;
    struct Want {
        const char* path;
        const char* type;
    };
    for (const Want& w : {Want{"/", "text/html; charset=utf-8"}, Want{"/page/app.js", "text/javascript; charset=utf-8"},
                          Want{"/page/style.css", "text/css; charset=utf-8"}, Want{"/lib/dygraph.min.js", "text/javascript; charset=utf-8"},
                          Want{"/lib/dygraph.min.css", "text/css; charset=utf-8"}}) {
        Request r;
        r.method = "GET";
        r.path = w.path;
        r.host = kHost;
        r.cookie = kCookie;
        const Response full = t.Handle(r);
        EXPECT_EQ(full.status, 200) << w.path;
        EXPECT_EQ(full.contentType, w.type) << w.path;
        // The served body must be exactly the stored asset, byte for byte in length, and not
        // empty.
        const web::Asset* asset = web::FindAsset(serve::PageAssets(), w.path);
        ASSERT_NE(asset, nullptr) << w.path;
        EXPECT_EQ(full.body.size(), asset->size);
        EXPECT_GT(full.body.size(), 0U) << w.path;
        // The ETag is sent back as If-None-Match. 42 characters is 40 hex digits for a 20-byte
        // SHA-1, plus the two quotes.
        r.ifNoneMatch = TestSite::Header(full, "ETag");
        EXPECT_EQ(r.ifNoneMatch.size(), 42U) << "a quoted SHA-1";
        const Response again = t.Handle(r);
        // A matching tag brings 304 with an empty body, so the asset is not sent a second time.
        EXPECT_EQ(again.status, 304) << w.path;
        EXPECT_TRUE(again.body.empty());
    }
    // The page refers to its script and the chart library by the addresses they are served at.
    const web::Asset* index = web::FindAsset(serve::PageAssets(), "/");
    // The raw bytes of the "/" asset are read as text to look for the page's references.
    const std::string html(reinterpret_cast<const char*>(index->data), index->size);
    for (const char* ref : {"/page/app.js", "/lib/dygraph.min.js"})
        EXPECT_NE(html.find(ref), std::string::npos) << ref;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script";
}

TEST(WebSite, RequestTargetsSplitAndDecode)
{
    struct Case {
        const char* target;
        bool ok;
        const char* path;
        std::vector<std::pair<std::string, std::string>> query;
    };
    // "+" in the query decodes to a space; "&&" leaves no empty pair; "z" with no '=' gets an
    // empty value; repeated names keep their order. A half escape, a non-hex escape, a relative or
    // empty target, an encoded NUL and "..", even written as %2e%2e, are all refused, so the ".."
    // check comes after decoding.
    const Case cases[] = {
        {"/api/values?name=id&name=baud", true, "/api/values", {{"name", "id"}, {"name", "baud"}}},
        {"/a%20b?x=1+2&y=%26&&z", true, "/a b", {{"x", "1 2"}, {"y", "&"}, {"z", ""}}},
        {"/?token=", true, "/", {{"token", ""}}},
        {"/bad%2", false, "", {}},
        {"/bad%zz", false, "", {}},
        {"/x?y=%g0", false, "", {}},
        {"relative", false, "", {}},
        {"", false, "", {}},
        {"/page/../secret", false, "", {}},
        {"/page/%2e%2e/secret", false, "", {}},
        {"/nul%00", false, "", {}},
    };
    for (const Case& c : cases) {
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;
        EXPECT_EQ(web::SplitTarget(c.target, path, query), c.ok) << c.target;
        if (c.ok) {
            EXPECT_EQ(path, c.path) << c.target;
            EXPECT_EQ(query, c.query) << c.target;
        }
    }
}

TEST(WebSite, TokensAndListenAddresses)
{
    // Two calls must give different 64-character lower-case hex tokens, each acceptable to
    // TokenProblem.
    const std::string a = web::RandomToken(), b = web::RandomToken();
    EXPECT_EQ(a.size(), 64U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(web::TokenProblem(a), "");
    EXPECT_NE(web::TokenProblem("short"), "");
    // The text is long, yet holds a semicolon, which in a Cookie header ends a value; TokenProblem
    // must report a problem.
    EXPECT_NE(web::TokenProblem("sixteen-chars-but;semicolon"), "");
    EXPECT_TRUE(web::SameToken(a, a));
    EXPECT_FALSE(web::SameToken(a, b));
    // A 63-character prefix does not match the full token, and even two empty strings do not match
    // each other.
    EXPECT_FALSE(web::SameToken(a, a.substr(0, 63)));
    EXPECT_FALSE(web::SameToken("", ""));

    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // The port may be 0 to 65535, as one to five digits only, so a leading zero in "08031" is fine
    // but six digits are not. A missing port, a missing host, a host name other than localhost,
    // and trailing letters are each refused with an error text.
    for (const Case& c : {Case{"127.0.0.1:8031", true, "127.0.0.1", 8031}, Case{"[::1]:0", true, "[::1]", 0},
                          Case{"localhost:80", true, "localhost", 80}, Case{"0.0.0.0:65535", true, "0.0.0.0", 65535},
                          Case{"127.0.0.1:65536", false, "", 0}, Case{"127.0.0.1", false, "", 0}, Case{":8031", false, "", 0},
                          Case{"example.com:8031", false, "", 0}, Case{"127.0.0.1:80x", false, "", 0},
                          // Digits only, five at most: no sign, no minus zero, no long run of zeros.
                          Case{"127.0.0.1:08031", true, "127.0.0.1", 8031}, Case{"127.0.0.1:+80", false, "", 0},
                          Case{"127.0.0.1:-0", false, "", 0}, Case{"127.0.0.1:000080", false, "", 0}}) {
        std::string host, error;
        int port = -1;
        EXPECT_EQ(web::ParseListen(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(error, "") << c.text;
        }
    }
    EXPECT_TRUE(web::IsLoopback("127.0.0.1"));
    EXPECT_TRUE(web::IsLoopback("[::1]"));
    EXPECT_FALSE(web::IsLoopback("0.0.0.0"));
    EXPECT_FALSE(web::IsLoopback("192.0.2.7"));
}

TEST(WebSite, EveryAddressOfTheMachineWhenListeningOnAll)
{
    web::Router router;
    router.Add("GET", "/x", [](const Request&) { return Response::JsonBody({}); });
    const web::Site site(web::AccessRules{kToken, "0.0.0.0", kPort}, router, serve::PageAssets());
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"192.0.2.7:8031", 200}, {"[fe80::1]:8031", 200}, {"localhost:8031", 200}, {"attacker.example:8031", 403}}) {
        Request r;
        r.method = "GET";
        ASSERT_TRUE(web::SplitTarget("/x", r.path, r.query));
        r.host = host;
        r.authorization = kBearer;
        int got = 0;
        site.Handle(r, [&](Response answer) { got = answer.status; });
        EXPECT_EQ(got, status) << host;
    }
    EXPECT_EQ(site.Address().rfind("http://127.0.0.1:8031/?token=", 0), 0U);
}

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`; for example, Nested(2,
// "[", "7", "]") gives "[[7]]".
std::string Nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Each text must be accepted and give the same value that web::Json::parse gives for it.
TEST(WebJson, ReadsWhatItTakesAsNlohmannDoes)
{
    const std::vector<std::string> texts = {
        R"({"a": [1, -2, 3.5, {"b": null}], "c": "x\u00e9", "d": true, "e": {}})", "[]", " \"text\" ", "18446744073709551615",
        // Keys repeat across objects; 64 levels is the most.
        R"({"a": {"x": 1}, "b": {"x": 2}})", Nested(64, "[", "7", "]"), Nested(63, "{\"k\": ", "[]", "}")};
    for (const std::string& text : texts) {
        const web::JsonRead r = web::ParseJson(text);
        EXPECT_TRUE(r.ok()) << text.substr(0, 80) << ": " << r.error;
        EXPECT_EQ(r.value, web::Json::parse(text)) << text.substr(0, 80);
    }
}

TEST(WebJson, RefusesDeepNestingAndKeysTwiceWithShortReasonsWhereTheFaultIs)
{
    const std::string longKey(100000, 'k');
    struct Case {
        std::string name, text;
        std::string says; // in the reason
        std::size_t at; // bytes read when refused
    };
    // `at` examples: 65 brackets are refused on reading the 65th '['. For objects, 64 five-byte
    // openings of {"a": take 320 bytes and the 65th '{' is byte 321, which is 65 * 5 - 4. In
    // {"output1": 5000, "output1": 7} the second key's closing quote is byte 27. For the long key,
    // 2 * L + 10 counts the braces, quotes and ": 1, " around the two keys. The unended string is
    // read to its end, 7 + 100000 bytes.
    const std::vector<Case> cases = {
        {"arrays one level too deep", Nested(65, "[", "", "]"), "nested deeper than 64 levels", 65},
        // Refused where the limit is passed, long before the end of the text.
        {"arrays 100000 deep", Nested(100000, "[", "", "]"), "nested deeper than 64 levels", 65},
        {"objects 100000 deep", Nested(100000, "{\"a\":", "1", "}"), "nested deeper than 64 levels", 65 * 5 - 4},
        {"a key twice", R"({"output1": 5000, "output1": 7})", "the key \"output1\" is given twice", 27},
        {"a key twice in an inner object", R"({"a": {"b": 1, "b": 2}})", "the key \"b\" is given twice", 18},
        {"a long key twice", "{\"" + longKey + "\": 1, \"" + longKey + "\": 2}", "the key \"" + longKey.substr(0, 40) + "...\" is given twice",
         2 * longKey.size() + 10},
        {"a string without its end", "{\"a\": \"" + std::string(100000, 'x'), "missing closing quote; last read: '\"" + std::string(39, 'x') + "...'", 100007},
        {"a number no double holds", R"({"a": 1e400})", "number overflow parsing '1e400'", 11},
        {"something after the value", "{} x", "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input", 4},
        {"nothing", "", "syntax error while parsing value - unexpected end of input", 0},
    };
    for (const Case& c : cases) {
        const web::JsonRead r = web::ParseJson(c.text);
        EXPECT_FALSE(r.ok()) << c.name;
        // Reasons stay short even when the text behind them is long: a key is cut to 40 characters
        // and "...", and the last read text to a quote, 39 characters and "...".
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error.substr(0, 200);
        EXPECT_LT(r.error.size(), 200U) << c.name;
        EXPECT_EQ(r.at, c.at) << c.name;
        // A refused text leaves the value null, and never a partly built one.
        EXPECT_TRUE(r.value.is_null()) << c.name;
    }
    // A key given twice may be let through (the settings files say where the two stand); the
    // last value wins then, as in nlohmann's own parser.
    const web::JsonRead twice = web::ParseJson(R"({"output1": 5000, "output1": 7})", {.keysOnce = false});
    ASSERT_TRUE(twice.ok()) << twice.error;
    EXPECT_EQ(twice.value, web::Json({{"output1", 7}}));
    // The depth is the caller's to choose.
    EXPECT_TRUE(web::ParseJson("[[1]]", {.maxDepth = 2}).ok());
    EXPECT_EQ(web::ParseJson("[[[1]]]", {.maxDepth = 2}).error, "nested deeper than 2 levels");
}

TEST(WebEvents, EveryStreamGetsEachEventAndAStreamThatStopsReadingOverflowsAlone)
{
    // Both streams get every event, but only `reader` takes its events; `stalled` never does, so
    // its queue alone grows past the bound.
    web::EventHub hub(200);
    int wakes = 0;
    auto reader = hub.Subscribe([&] { ++wakes; });
    auto stalled = hub.Subscribe([] {});
    hub.Publish("values", {{"id", 14972}});
    // Starting as true shows that Take sets it to false when there was no overflow, rather than
    // leaving it as it was.
    bool overflowed = true;
    EXPECT_EQ(reader->Take(overflowed), "event: values\ndata: {\"id\":14972}\n\n");
    EXPECT_FALSE(overflowed);
    EXPECT_EQ(wakes, 1);
    // The reader takes after each publish, so its queue never holds more than one event, while
    // stalled holds all 21.
    for (int i = 0; i < 20; ++i) {
        hub.Publish("values", {{"id", i}});
        std::string taken = reader->Take(overflowed);
        EXPECT_FALSE(overflowed);
        EXPECT_NE(taken.find("\"id\":" + std::to_string(i)), std::string::npos);
    }
    stalled->Take(overflowed);
    EXPECT_TRUE(overflowed) << "its queue passed the bound";
    // An overflowing stream is still counted until Unsubscribe removes it; the overflow does not
    // drop it by itself.
    EXPECT_EQ(hub.Streams(), 2U);
    hub.Unsubscribe(stalled);
    EXPECT_EQ(hub.Streams(), 1U);
    // A type cannot break out of its line.
    EXPECT_EQ(web::EventHub::Format("a\nevent: b", "1\r\ndata: 2"), "event: aevent: b\ndata: 1data: 2\n\n");
}

TEST(WebJobQueue, OneThreadRunsUsersJobsBeforeWaitingPollsAndAFullLaneRefuses)
{
    // Each lane holds at most two jobs waiting; a job that is already running does not count.
    web::JobQueue queue(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, started = false;
    std::vector<std::string> order;
    std::set<std::thread::id> threads;
    // This job runs at once and blocks the queue's thread until `release`, so every job submitted
    // afterwards has to wait.
    ASSERT_TRUE(queue.Submit([&] {
        std::unique_lock lock(mutex);
        started = true;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    }));
    {
        std::unique_lock lock(mutex);
        // Waiting until the first job has started makes sure the submits below queue up behind it,
        // instead of one of them being picked up first.
        changed.wait(lock, [&] { return started; });
    }
    auto job = [&](std::string name) {
        // `name` is captured by value because the returned job outlives this call; the shared
        // state is captured by reference and outlives the queue's use of it.
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
        };
    };
    // While the first job runs: two polls, then two users' jobs.
    EXPECT_TRUE(queue.Submit(job("poll 1"), web::Lane::Poll));
    EXPECT_TRUE(queue.Submit(job("poll 2"), web::Lane::Poll));
    EXPECT_FALSE(queue.Submit(job("poll 3"), web::Lane::Poll)) << "two polls wait already";
    // A job submitted with no lane counts in the User lane: Waiting(User) is 2 from this one and
    // "user 2".
    EXPECT_TRUE(queue.Submit(job("user 1")));
    EXPECT_TRUE(queue.Submit(job("user 2"), web::Lane::User));
    EXPECT_FALSE(queue.Submit(job("user 3"))) << "two users' jobs wait already";
    EXPECT_EQ(queue.Waiting(web::Lane::User), 2U);
    EXPECT_EQ(queue.Waiting(web::Lane::Poll), 2U);
    {
        std::unique_lock lock(mutex);
        release = true;
        changed.notify_all();
        changed.wait(lock, [&] { return order.size() == 4; });
    }
    // User jobs run before polls even though the polls were submitted first.
    EXPECT_EQ(order, (std::vector<std::string>{"user 1", "user 2", "poll 1", "poll 2"}));
    // All jobs ran on one thread, and that thread is not the test's own.
    EXPECT_EQ(threads.size(), 1U);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
    // After Stop, Submit refuses any new job.
    queue.Stop();
    EXPECT_FALSE(queue.Submit([] {}));
}

} // namespace

TEST(WebSite, ARefusalNamesALongPathOrMethodShortened)
{
    web::Router router;
    router.Add("GET", "/api/state", [](const Request&) { return Response::JsonBody({{"ok", true}}); });
    const std::string longPath = "/api/" + std::string(10000, 'x');
    // A 10000-character path and a 10000-character method each go straight to the router, without
    // access rules; the refusal must stay under 200 bytes, so whatever it echoes back is
    // shortened.
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", longPath}, {std::string(10000, 'P'), "/api/state"}}) {
        Request r;
        r.method = method;
        r.path = path;
        std::optional<Response> answer;
        router.Route(r, [&](Response a) { answer = std::move(a); });
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->status == 404 || answer->status == 405) << answer->status;
        EXPECT_LT(answer->body.size(), 200U) << answer->body.substr(0, 200);
    }
}
