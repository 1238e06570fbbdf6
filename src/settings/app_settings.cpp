/*
 * Reads the maker's web address and the module's two keys from settings. Each is checked before
 * use: a malformed stored value draws a warning on `warn` and the default is used, while an absent
 * value uses the default silently. ParseWebAddress accepts an http or https address, or a
 * scheme-less host name with a dot, and always gives the result an explicit scheme.
 */
#include "app_settings.h"

#include "text.h"

#include <algorithm>
#include <cctype>

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

bool HostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// host[:port], labels of letters, digits and hyphens, no empty label.
bool ValidHost(std::string_view host)
{
    // A port of one to five digits is accepted after the first colon. Underscores are refused
    // everywhere in the host.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        host = host.substr(0, colon);
    }
    // This refuses empty labels, as in ".a", "a." or "a..b".
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(), HostChar);
}

// Path, query and fragment: printable ASCII without spaces, quotes, markup or backslashes.
bool ValidRest(std::string_view rest)
{
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        // This rules out space and control bytes, so the tail holds no whitespace.
        return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '<' && c != '>' && c != '\\' && c != '`';
    });
}

} // namespace

std::optional<WebAddress> ParseWebAddress(std::string_view text)
{
    text = Trim(text, " \t");
    if (text.empty() || text.size() > kMaxWebAddress)
        return std::nullopt;
    std::string_view scheme;
    std::string_view rest = text;
    if (StartsWithNoCase(text, "https://"))
        scheme = "https://", rest = text.substr(8);
    else if (StartsWithNoCase(text, "http://"))
        scheme = "http://", rest = text.substr(7);
    // The host ends at the first /, ? or #, or runs to the end when none appears.
    const auto slash = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view host = rest.substr(0, slash);
    const std::string_view tail = rest.substr(slash);
    if (!ValidHost(host) || !ValidRest(tail))
        return std::nullopt;
    if (scheme.empty() && host.find('.') == std::string_view::npos)
        return std::nullopt; // a bare word is not a host name anyone means
    WebAddress address;
    address.shown = std::string(text);
    address.url = std::string(scheme.empty() ? "https://" : scheme) + std::string(rest);
    return address;
}

WebAddress WebAddressFromSettings(const SettingsReader& settings, std::ostream& warn)
{
    const std::optional<std::string> stored = settings.Read("Maker", "WebAddress");
    if (stored) {
        if (std::optional<WebAddress> address = ParseWebAddress(*stored))
            return *address;
        warn << "warning: setting Maker/WebAddress is not an http or https address; using " << kv31::kDefaultWebAddress << '\n';
    }
    // This is reached when the setting is absent or malformed. It parses the built-in default, so
    // both cases give the same address.
    return *ParseWebAddress(kv31::kDefaultWebAddress);
}

std::optional<std::uint16_t> ParseKeySetting(std::string_view text)
{
    text = Trim(text, " \t");
    int base = 10;
    // "0x" alone stays base 10 and then fails. "0x1F" is read as 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // A leading minus is refused here, before the 0 to 65535 range check.
    if (!text.empty() && text[0] == '-')
        return std::nullopt;
    const std::optional<long long> value = ParseWhole(text, 0, 0xFFFF, base);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

kv31::ModuleKeys KeysFromSettings(const SettingsReader& settings, std::ostream& warn)
{
    kv31::ModuleKeys keys;
    // A key that is absent or malformed keeps the value ModuleKeys already holds.
    auto read = [&](const char* key, std::uint16_t& into) {
        const std::optional<std::string> stored = settings.Read("Module", key);
        if (!stored)
            return;
        if (const std::optional<std::uint16_t> value = ParseKeySetting(*stored))
            into = *value;
        else
            warn << "warning: setting Module/" << key << " is not a decimal or 0x-prefixed hexadecimal number from 0 to 65535; using the default\n";
    };
    read("RestartKey", keys.restart);
    read("ResetKey", keys.reset);
    return keys;
}
