#include "gateway.h"

#include "mbap_framer.h"

#include <algorithm>

namespace kv31 {

namespace {
constexpr std::string_view kTcp = "tcp://", kRtuTcp = "rtu+tcp://";
} // namespace

std::string GatewayAddress::Text() const
{
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return std::string(mode == Mode::ModbusTcp ? kTcp : kRtuTcp) + shown + ":" + std::to_string(port);
}

bool NamesGateway(std::string_view text)
{
    return text.starts_with(kTcp) || text.starts_with(kRtuTcp);
}

std::optional<GatewayAddress> ParseGateway(std::string_view text, std::string& error)
{
    GatewayAddress a;
    std::string_view rest;
    if (text.starts_with(kTcp)) {
        rest = text.substr(kTcp.size());
    } else if (text.starts_with(kRtuTcp)) {
        a.mode = GatewayAddress::Mode::RtuOverTcp;
        rest = text.substr(kRtuTcp.size());
    } else {
        error = std::string(text) + ": a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST[:PORT]";
        return std::nullopt;
    }
    std::string_view host, port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = std::string(text) + ": the IPv6 address has no closing ]";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            error = std::string(text) + ": only :PORT may follow the address";
            return std::nullopt;
        }
        port = after.empty() ? after : after.substr(1);
    } else {
        const auto colons = std::count(rest.begin(), rest.end(), ':');
        if (colons > 1) {
            error = std::string(text) + ": an IPv6 address goes in brackets, as in tcp://[::1]:502";
            return std::nullopt;
        }
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (colon != std::string_view::npos && port.empty()) {
            error = std::string(text) + ": no port after the colon";
            return std::nullopt;
        }
    }
    if (host.empty() || host.find_first_of(" \t/@?#[]") != std::string_view::npos) {
        error = std::string(text) + (host.empty() ? ": no host" : ": \"" + std::string(host) + "\" is no host name or address");
        return std::nullopt;
    }
    a.host = std::string(host);
    if (!port.empty()) {
        long n = 0;
        for (const char c : port)
            n = c >= '0' && c <= '9' && n <= 65535 ? n * 10 + (c - '0') : 65536;
        if (n < 1 || n > 65535) {
            error = std::string(text) + ": the port is a number from 1 to 65535";
            return std::nullopt;
        }
        a.port = static_cast<int>(n);
    }
    return a;
}

GatewayLink MakeGatewayLink(const GatewayAddress& address, int connectTimeoutMs)
{
    GatewayLink link;
    link.transport = std::make_unique<TcpTransport>(address.host, address.port, connectTimeoutMs, address.Text());
    if (address.mode == GatewayAddress::Mode::ModbusTcp)
        link.framer = std::make_unique<MbapFramer>();
    else
        link.framer = std::make_unique<RtuFramer>();
    return link;
}

} // namespace kv31
