/*
 * Turns the text of a gateway port into a GatewayTarget and back. The scheme picks the mode, then
 * the rest splits into host and optional port: a bracketed host is read as IPv6 and may carry
 * colons, an unbracketed one may hold at most one colon. Every refusal leaves its reason in
 * `error` and returns nothing. Text() puts the brackets back, so a parsed target writes out in the
 * same form it was read in.
 */
#include "gateway_address.h"

#include <algorithm>

namespace {
constexpr std::string_view kTcp = "tcp://", kRtuTcp = "rtu+tcp://";
} // namespace

std::string GatewayTarget::Text() const
{
    // A colon can only be in the host when it is IPv6, because the parser strips the brackets and
    // an unbracketed host never keeps a colon.
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return std::string(mode == Mode::ModbusTcp ? kTcp : kRtuTcp) + shown + ":" + std::to_string(port);
}

bool IsGatewayText(std::string_view text)
{
    return text.starts_with(kTcp) || text.starts_with(kRtuTcp);
}

std::optional<GatewayTarget> ParseGatewayTarget(std::string_view text, std::string& error)
{
    GatewayTarget target;
    std::string_view rest;
    if (text.starts_with(kTcp)) {
        rest = text.substr(kTcp.size());
    } else if (text.starts_with(kRtuTcp)) {
        target.mode = GatewayTarget::Mode::RtuOverTcp;
        rest = text.substr(kRtuTcp.size());
    } else {
        error = "a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST[:PORT]";
        return std::nullopt;
    }
    std::string_view host, port;
    bool hasPort = false;
    // For "[::1]:4001" the host is "::1" and the port is "4001". "[::1]" alone keeps the default
    // 502. "[::1]:" has a port that is empty.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "the IPv6 address has no closing ]";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            error = "only :PORT may follow the address";
            return std::nullopt;
        }
        hasPort = !after.empty();
        port = hasPort ? after.substr(1) : after;
    } else {
        if (std::count(rest.begin(), rest.end(), ':') > 1) {
            error = "an IPv6 address goes in brackets, as in tcp://[::1]:502";
            return std::nullopt;
        }
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        hasPort = colon != std::string_view::npos;
        port = hasPort ? rest.substr(colon + 1) : std::string_view();
    }
    if (host.empty() || host.find_first_of(" \t/@?#[]") != std::string_view::npos) {
        error = host.empty() ? "no host" : "\"" + std::string(host) + "\" is no host name or address";
        return std::nullopt;
    }
    target.host = std::string(host);
    if (hasPort) {
        long n = 0;
        for (const char c : port)
            n = c >= '0' && c <= '9' && n <= 65535 ? n * 10 + (c - '0') : 65536;
        if (port.empty()) {
            error = "no port after the colon";
            return std::nullopt;
        }
        if (n < 1 || n > 65535) {
            error = "the port is a number from 1 to 65535";
            return std::nullopt;
        }
        target.port = static_cast<int>(n);
    }
    return target;
}
