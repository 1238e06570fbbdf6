#include "settings_file.h"

#include "ini_settings.h"
#include "json_reader.h"
#include "options.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace ctl {

namespace {

std::string Unescaped(const std::string& raw)
{
    // Let the JSON parser undo the escapes.
    const Json one = Json::parse("\"" + raw + "\"", nullptr, false);
    return one.is_string() ? one.get<std::string>() : raw;
}

// The keys of every object in the order they stand, with their lines, each array and object
// once below the one it stands in. The text has been read by the bounded JSON reader already,
// so only strings and nesting need following, and no deeper than it lets through.
std::vector<JsonDocument::Node> ObjectKeys(const std::string& text)
{
    struct Open {
        bool object;
        std::size_t node;
        std::string key; // the key whose value comes next (objects)
        int index = 0;   // the element that comes next (arrays)
        bool expectKey = false;
    };
    std::vector<JsonDocument::Node> nodes(1);
    std::vector<Open> stack;
    int line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '"') {
            std::string raw;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    raw += text[i++];
                raw += text[i];
            }
            if (!stack.empty() && stack.back().object && stack.back().expectKey) {
                stack.back().key = Unescaped(raw);
                stack.back().expectKey = false;
                nodes[stack.back().node].keys.push_back({stack.back().key, line});
            }
        } else if (c == '{' || c == '[') {
            std::size_t node = 0;
            if (!stack.empty()) {
                // The same key twice in one object is one place, as a path names it.
                const Open& parent = stack.back();
                const auto [at, fresh] = nodes[parent.node].below.emplace(parent.object ? parent.key : std::to_string(parent.index), nodes.size());
                node = at->second;
                if (fresh)
                    nodes.emplace_back();
            }
            stack.push_back({c == '{', node, {}, 0, c == '{'});
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            stack.pop_back();
        } else if (c == ',' && !stack.empty()) {
            if (stack.back().object)
                stack.back().expectKey = true;
            else
                ++stack.back().index;
        }
    }
    return nodes;
}

// All of `in`, refused with `tooLarge` past kMaxSettingsFile bytes: a pipe says nothing of
// its size beforehand, so one byte past the limit is read at most.
std::string ReadLimited(std::istream& in, const std::string& tooLarge)
{
    std::string text;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSettingsFile)
            throw UsageError{tooLarge};
    }
    return text;
}

std::string TooLarge(const std::string& path, const std::string& what)
{
    return path + " is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB: not a " + what;
}

} // namespace

int LineAt(const std::string& text, std::size_t at)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

bool IsJsonText(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    return text[first] == '{' || Json::accept(text);
}

const std::vector<JsonKey>& JsonDocument::KeysAt(const std::string& objectPath) const
{
    static const std::vector<JsonKey> none;
    if (nodes.empty())
        return none;
    std::size_t node = 0;
    for (const std::string_view part : Split(objectPath, "/")) {
        const auto at = nodes[node].below.find(part);
        if (at == nodes[node].below.end())
            return none;
        node = at->second;
    }
    return nodes[node].keys;
}

JsonDocument ParseJsonText(const std::string& text, const std::string& path)
{
    // Names given twice are the callers' to refuse: they say on which lines.
    web::JsonRead read = web::ParseJson(text, {.keysOnce = false});
    if (!read.ok()) {
        // The parser's own words (the line is given), or the bound that was passed.
        const std::string at = path + ":" + std::to_string(LineAt(text, read.at > 0 ? read.at - 1 : 0)) + ": ";
        throw UsageError{at + (read.fault == web::JsonFault::Syntax ? "not valid JSON (" + read.error + ")" : read.error)};
    }
    JsonDocument json;
    json.doc = std::move(read.value);
    json.nodes = ObjectKeys(text);
    return json;
}

std::optional<std::string> ScalarText(const Json& value, bool allowBool)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return value.dump();
    if (value.is_number())
        return NumberText(value.get<double>());
    if (allowBool && value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    return std::nullopt;
}

std::vector<Setting> SettingsOfObject(const JsonDocument& json, const Json& object, const std::string& objectPath, const std::string& path)
{
    std::vector<Setting> settings;
    for (const JsonKey& key : json.KeysAt(objectPath)) {
        const auto it = object.find(key.name);
        const std::optional<std::string> value = it == object.end() ? std::nullopt : ScalarText(*it, false);
        if (!value)
            throw UsageError{path + ":" + std::to_string(key.line) + ": " + Excerpt(key.name) + " must be a string or a number"};
        settings.push_back({key.name, *value, key.line});
    }
    RefuseTwice(settings, path);
    return settings;
}

std::vector<IniSection> ParseIniText(const std::string& text, const std::string& path)
{
    std::vector<IniSection> sections(1);
    ForEachIniLine(text, "\n", "#;", [&](const IniLine& line) {
        if (line.kind == IniLine::Heading)
            sections.push_back({std::string(line.name), line.number, {}});
        else if (line.kind == IniLine::Pair)
            sections.back().settings.push_back({std::string(Trim(line.name, " \t\r\"")), std::string(Trim(line.value, " \t\r\"")), line.number});
        else
            throw UsageError{path + ":" + std::to_string(line.number) + ": expected NAME = VALUE"};
    });
    for (const IniSection& section : sections)
        RefuseTwice(section.settings, path);
    return sections;
}

std::vector<Setting> ParseSettingsText(std::string text, const std::string& path)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3); // a UTF-8 byte-order mark, as some editors write
    if (IsJsonText(text)) {
        const JsonDocument json = ParseJsonText(text, path);
        if (!json.doc.is_object())
            throw UsageError{path + ": a JSON settings file is one object of NAME: VALUE pairs, not an array"};
        return SettingsOfObject(json, json.doc, "", path);
    }
    // Sections are only headings here: the names of the whole file are one list.
    std::vector<IniSection> sections;
    try {
        sections = ParseIniText(text, path);
    } catch (const UsageError& e) {
        throw UsageError{e.what + " (read as INI: a JSON file begins with {)"};
    }
    std::vector<Setting> settings;
    for (IniSection& section : sections)
        settings.insert(settings.end(), section.settings.begin(), section.settings.end());
    RefuseTwice(settings, path);
    return settings;
}

std::string ReadTextFile(const std::string& path, const std::string& what)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        throw UsageError{"cannot read " + path + ": " + (ec ? ec.message() : std::string("no such file"))};
    if (fs::is_directory(status))
        throw UsageError{path + " is a directory, not a " + what};
    if (!fs::is_regular_file(status) && !fs::is_fifo(status))
        throw UsageError{path + " is not a regular file (or a pipe)"};
    const std::string tooLarge = TooLarge(path, what);
    if (fs::is_regular_file(status) && fs::file_size(path, ec) > kMaxSettingsFile)
        throw UsageError{tooLarge};
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    std::string text = ReadLimited(file, tooLarge);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    return text;
}

std::string SourceName(const std::string& path)
{
    return path == "-" ? "stdin" : path;
}

std::vector<Setting> ReadSettingsFile(const std::string& path)
{
    if (path == "-")
        return ParseSettingsText(ReadLimited(std::cin, TooLarge(SourceName(path), "settings file")), SourceName(path));
    return ParseSettingsText(ReadTextFile(path), path);
}

} // namespace ctl
