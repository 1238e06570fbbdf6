#include "ini_settings.h"

#include "text.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

void AppendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Keys and section names: %XX is a Latin-1 character, %UXXXX a UTF-16 unit, a backslash a '/'.
std::string UnescapedKey(std::string_view key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '\\') {
            out += '/';
        } else if (key[i] == '%' && i + 5 < key.size() && key[i + 1] == 'U' && HexDigit(key[i + 2]) >= 0 && HexDigit(key[i + 3]) >= 0
                   && HexDigit(key[i + 4]) >= 0 && HexDigit(key[i + 5]) >= 0) {
            unsigned long cp = 0;
            for (std::size_t k = i + 2; k < i + 6; ++k)
                cp = cp * 16 + static_cast<unsigned long>(HexDigit(key[k]));
            AppendUtf8(out, cp);
            i += 5;
        } else if (key[i] == '%' && i + 2 < key.size() && HexDigit(key[i + 1]) >= 0 && HexDigit(key[i + 2]) >= 0) {
            AppendUtf8(out, static_cast<unsigned long>(HexDigit(key[i + 1]) * 16 + HexDigit(key[i + 2])));
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

// A value: quoted parts kept as they are, backslash escapes, commas outside quotes between the
// items of a list, a semicolon outside quotes starting a comment. Blanks outside quotes are kept
// between unquoted text and what follows it, and dropped at the ends of an item and after a
// quoted part: what QSettings reads.
std::vector<std::string> UnescapedList(std::string_view value)
{
    std::vector<std::string> items(1);
    bool quoted = false;
    std::string pendingBlanks; // blanks outside quotes, kept only when more of the item follows
    bool keepBlanks = false;   // unquoted text came last, so blanks after it may count
    bool sawQuote = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            sawQuote = true;
            if (!quoted)
                items.back() += pendingBlanks;
            pendingBlanks.clear();
            quoted = !quoted;
            keepBlanks = false;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (keepBlanks)
                pendingBlanks += c;
            continue;
        }
        if (!quoted && c == ',') {
            items.emplace_back();
            pendingBlanks.clear();
            keepBlanks = false;
            continue;
        }
        if (!quoted && c == ';') {
            // A value with quotes keeps the blanks before its comment, as QSettings reads it.
            if (sawQuote)
                items.back() += pendingBlanks;
            break;
        }
        items.back() += pendingBlanks;
        pendingBlanks.clear();
        keepBlanks = !quoted;
        if (c != '\\' || i + 1 >= value.size()) {
            items.back() += c;
            continue;
        }
        const char e = value[++i];
        switch (e) {
        case 'a': items.back() += '\a'; break;
        case 'b': items.back() += '\b'; break;
        case 'f': items.back() += '\f'; break;
        case 'n': items.back() += '\n'; break;
        case 'r': items.back() += '\r'; break;
        case 't': items.back() += '\t'; break;
        case 'v': items.back() += '\v'; break;
        case 'x': {
            unsigned long cp = 0;
            while (i + 1 < value.size() && HexDigit(value[i + 1]) >= 0)
                cp = cp * 16 + static_cast<unsigned long>(HexDigit(value[++i]));
            AppendUtf8(items.back(), cp);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                unsigned long cp = static_cast<unsigned long>(e - '0');
                while (i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '7')
                    cp = cp * 8 + static_cast<unsigned long>(value[++i] - '0');
                AppendUtf8(items.back(), cp);
            } else {
                items.back() += e; // \" \' \? \\ and anything else stand for themselves
            }
        }
    }
    return items;
}

std::string ValueOf(std::string_view raw)
{
    const std::vector<std::string> items = UnescapedList(raw);
    if (items.size() != 1)
        return {}; // a list, which a text setting does not hold
    const std::string& item = items.front();
    // A text that begins with '@' is written with a second one in front.
    if (item.rfind("@@", 0) == 0)
        return item.substr(1);
    return item;
}

} // namespace

void ForEachIniLine(std::string_view text, std::string_view lineEnds, std::string_view comments,
                    const std::function<void(const IniLine&)>& take)
{
    constexpr std::string_view kBlanks = " \t\r";
    IniLine line;
    std::size_t start = 0;
    while (start < text.size()) {
        ++line.number;
        std::size_t end = text.find_first_of(lineEnds, start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view content = Trim(text.substr(start, end - start), kBlanks);
        start = end + 1;
        if (content.empty() || comments.find(content.front()) != std::string_view::npos)
            continue;
        line.value = {};
        if (content.front() == '[') {
            const auto close = content.find(']');
            line.kind = IniLine::Heading;
            line.name = Trim(content.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), kBlanks);
        } else if (const auto eq = content.find('='); eq != std::string_view::npos) {
            line.kind = IniLine::Pair;
            line.name = Trim(content.substr(0, eq), kBlanks);
            line.value = Trim(content.substr(eq + 1), kBlanks);
        } else {
            line.kind = IniLine::Other;
            line.name = content;
        }
        take(line);
    }
}

std::map<std::string, std::string> ParseSettingsIni(std::string_view text)
{
    std::map<std::string, std::string> values;
    std::string section;
    // A file saved by an editor may begin with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // Lines end at a line feed or a carriage return (alone or before a line feed); QSettings
    // knows only ';' comments.
    ForEachIniLine(text, "\r\n", ";", [&](const IniLine& line) {
        if (line.kind == IniLine::Heading) {
            section = UnescapedKey(line.name);
            if (Lower(section) == "general")
                section.clear(); // keys outside any group
            else if (Lower(section) == "%general")
                section = section.substr(1);
        } else if (line.kind == IniLine::Pair) {
            const std::string key = UnescapedKey(line.name);
            values[section.empty() ? key : section + "/" + key] = ValueOf(line.value);
        }
    });
    return values;
}

IniSettingsReader::IniSettingsReader(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return;
    std::ostringstream text;
    text << file.rdbuf();
    m_values = ParseSettingsIni(text.str());
}

std::optional<std::string> IniSettingsReader::Read(const std::string& section, const std::string& key) const
{
    const auto it = m_values.find(section.empty() ? key : section + "/" + key);
    return it == m_values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string IniSettingsReader::PathFor(const std::string& applicationName)
{
#ifdef _WIN32
    const char* appData = std::getenv("APPDATA");
    return std::string(appData ? appData : ".") + "\\" + applicationName + "\\" + applicationName + ".ini";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = xdg && *xdg == '/' ? std::string(xdg) : std::string(home ? home : "") + "/.config";
    return base + "/" + applicationName + "/" + applicationName + ".conf";
#endif
}
