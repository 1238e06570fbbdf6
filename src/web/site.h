// Everything a request meets before and after its route, without sockets: the access rules
// (the Host and Origin headers, the token as a Bearer header or a cookie), the swap of the
// tokened address for a cookie, a program's embedded files, the routes, and the headers every
// response carries. The server hands each parsed request to Site::Handle.
#pragma once

#include "assets.h"
#include "http.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

struct AccessRules {
    std::string token;
    // The address the server listens on, as a Host header names it: 127.0.0.1, [::1],
    // 192.0.2.7, 0.0.0.0 (every address of the machine), localhost.
    std::string listenHost;
    int port = 0; // the port listened on (after binding: never 0)
    std::size_t maxBody = 1 << 20;
};

// The name of the cookie that carries the token: one per port, so that two servers on one
// machine do not overwrite each other's (a browser keeps cookies by host, not by port).
std::string CookieName(int port);

// A random token from the system's cryptographic generator: 64 hex digits.
std::string RandomToken();
// A token given by the user: at least 16 characters, each a letter, digit, '-', '.', '_' or '~'
// (it travels in an address and a cookie unescaped). Empty when fine, else the reason.
std::string TokenProblem(const std::string& token);
// Compares in time that depends on the lengths only, not on where they differ.
bool SameToken(std::string_view a, std::string_view b);

// Splits --listen's ADDR:PORT: ADDR an IPv4 address, [IPv6] or localhost; PORT 0..65535 (0:
// any free port). False with the reason.
bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error);

// Whether an address names this machine's loopback interface (127.x.x.x, ::1, localhost).
bool IsLoopback(const std::string& host);

class Site {
public:
    // Serves `assets` (a program's embedded files) beside the routes.
    Site(AccessRules rules, const Router& router, Assets assets);

    // Applies the access rules, then answers from the embedded files or a route. respond may be
    // called later, from another thread (a route's worker).
    void Handle(const Request& request, const Respond& respond) const;
    // The refusal the access rules give a request by its head alone (its body not read yet),
    // or nothing: what Handle would refuse with the body, a server may refuse before it.
    std::optional<Response> RefusalOfHead(const Request& head) const;

    const AccessRules& Rules() const { return m_rules; }
    // The address to open: http://HOST:PORT/?token=TOKEN (a wildcard listen address shown as
    // 127.0.0.1).
    std::string Address() const;

private:
    // A refusal, or nothing when the request may go on; byBearer tells how. A browser's page
    // without the key gets a page that says how to get in.
    std::optional<Response> Refusal(const Request& request, bool& byBearer) const;
    // The access rules alone: their refusal as JSON, or nothing.
    std::optional<Response> Rules(const Request& request, bool& byBearer) const;
    bool KnownHost(const std::string& hostAndPort) const;

    AccessRules m_rules;
    const Router& m_router;
    Assets m_assets;
};

// The headers every response carries: the content security policy (scripts only from the
// server's own files, nothing inline, no framing), no sniffing, no referrer.
void AddCommonHeaders(Response& r);

} // namespace web
