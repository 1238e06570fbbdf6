#include "gateway_address.h"

#include "text.h"

#include <algorithm>

namespace {
constexpr std::string_view kTcp = "tcp://", kRtuTcp = "rtu+tcp://";

// The length of "scheme://" at the start of the text, 0 when it has none. A scheme is a letter
// and then letters, digits, '+', '-' or '.'.
std::size_t SchemeLength(std::string_view text)
{
    const auto end = text.find("://");
    if (end == std::string_view::npos || end == 0)
        return 0;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0]))
        return 0;
    for (std::size_t i = 1; i < end; ++i)
        if (!letter(text[i]) && !(text[i] >= '0' && text[i] <= '9') && text[i] != '+' && text[i] != '-' && text[i] != '.')
            return 0;
    return end + 3;
}
} // namespace

std::string GatewayAddress::Text() const
{
    // A host containing a colon is an IPv6 address and needs brackets, or its colons would be
    // taken for the port separator.
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return std::string(mode == Mode::ModbusTcp ? kTcp : kRtuTcp) + shown + ":" + std::to_string(port);
}

bool IsGatewayText(std::string_view text)
{
    return SchemeLength(text) > 0;
}

std::optional<GatewayAddress> ParseGatewayAddress(std::string_view text, std::string& error)
{
    GatewayAddress target;
    const std::size_t schemeLength = SchemeLength(text);
    // With no scheme the length is 0, so the empty scheme matches neither form and only the usage
    // message is given.
    const std::string scheme = Lower(text.substr(0, schemeLength));
    if (scheme == kTcp) {
        target.mode = GatewayAddress::Mode::ModbusTcp;
    } else if (scheme == kRtuTcp) {
        target.mode = GatewayAddress::Mode::RtuOverTcp;
    } else {
        const std::string speaks = "a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST[:PORT]";
        error = schemeLength > 0 ? std::string(text.substr(0, schemeLength)) + " is not a gateway scheme: " + speaks : speaks;
        return std::nullopt;
    }
    const std::string_view rest = text.substr(schemeLength);
    std::string_view host, port;
    bool hasPort = false;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "the IPv6 address has no closing ]";
            return std::nullopt;
        }
        // "[::1]:502" has its ] at index 4, which gives host "::1" and after ":502", so the port
        // is "502".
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
        // "plc:502" splits into "plc" and "502"; for "plc", substr up to npos keeps the whole text
        // and no port is set.
        host = rest.substr(0, colon);
        hasPort = colon != std::string_view::npos;
        port = hasPort ? rest.substr(colon + 1) : std::string_view();
    }
    // Brackets are among the refused characters, so a stray [ or ] outside the bracketed form is
    // rejected here.
    if (host.empty() || host.find_first_of(" \t/@?#[]") != std::string_view::npos) {
        error = host.empty() ? "no host" : "\"" + std::string(host) + "\" is no host name or address";
        return std::nullopt;
    }
    target.host = std::string(host);
    if (hasPort) {
        if (port.empty()) {
            error = "no port after the colon";
            return std::nullopt;
        }
        // ParseWhole is given the bounds 1 and 65535; without a port, target.port keeps the value
        // GatewayAddress starts with.
        const std::optional<long long> n = ParseWhole(port, 1, 65535);
        if (!n) {
            error = "the port is a number from 1 to 65535";
            return std::nullopt;
        }
        target.port = static_cast<int>(*n);
    }
    return target;
}
