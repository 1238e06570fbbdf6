#include "settings_file.h"

#include "options.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ctl {

namespace {

std::string Unescaped(const std::string& raw)
{
    // Let the JSON parser undo the escapes.
    const QJsonDocument one = QJsonDocument::fromJson(QByteArray::fromStdString("[\"" + raw + "\"]"));
    return one.isArray() && !one.array().isEmpty() ? one.array().at(0).toString().toStdString() : raw;
}

// The keys of every object in the order they stand, with their lines, by the object's path.
// The text has been checked by the JSON parser already, so only strings and nesting need
// following.
std::map<std::string, std::vector<JsonKey>> ObjectKeys(const std::string& text)
{
    struct Open {
        bool object;
        std::string path;
        std::string key; // the key whose value comes next (objects)
        int index = 0;   // the element that comes next (arrays)
        bool expectKey = false;
    };
    std::vector<Open> stack;
    std::map<std::string, std::vector<JsonKey>> keys;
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
                keys[stack.back().path].push_back({stack.back().key, line});
            }
        } else if (c == '{' || c == '[') {
            std::string path;
            if (!stack.empty()) {
                const Open& parent = stack.back();
                const std::string part = parent.object ? parent.key : std::to_string(parent.index);
                path = parent.path.empty() ? part : parent.path + "/" + part;
            }
            if (c == '{')
                keys[path];
            stack.push_back({c == '{', path, {}, 0, c == '{'});
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            stack.pop_back();
        } else if (c == ',' && !stack.empty()) {
            if (stack.back().object)
                stack.back().expectKey = true;
            else
                ++stack.back().index;
        }
    }
    return keys;
}

std::string Trim(const std::string& s, const char* chars = " \t\r")
{
    const auto a = s.find_first_not_of(chars);
    const auto b = s.find_last_not_of(chars);
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

void RefuseDuplicates(const std::vector<Setting>& settings, const std::string& path)
{
    std::map<std::string, int> seen;
    for (const Setting& s : settings) {
        const auto [it, fresh] = seen.emplace(s.name, s.line);
        if (!fresh)
            throw UsageError{path + ":" + std::to_string(s.line) + ": " + s.name + " is given twice (also on line " + std::to_string(it->second)
                             + "); nothing was written"};
    }
}

} // namespace

int LineAt(const std::string& text, std::size_t at)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

bool LooksLikeJson(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '['))
        return false;
    if (text[first] == '{')
        return true;
    // "[profile]" heads an INI section; a JSON array opens with a value.
    const auto inside = text.find_first_not_of(" \t", first + 1);
    return inside == std::string::npos || !(std::isalpha(static_cast<unsigned char>(text[inside])) || text[inside] == '_');
}

JsonText ParseJsonText(const std::string& text, const std::string& path)
{
    QJsonParseError error{};
    JsonText json;
    json.doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError)
        throw UsageError{path + ":" + std::to_string(LineAt(text, static_cast<std::size_t>(error.offset))) + ": not valid JSON ("
                         + error.errorString().toStdString() + ")"};
    json.keys = ObjectKeys(text);
    return json;
}

std::vector<Setting> SettingsOfObject(const JsonText& json, const QJsonObject& object, const std::string& objectPath, const std::string& path)
{
    std::vector<Setting> settings;
    const auto keys = json.keys.find(objectPath);
    if (keys == json.keys.end())
        return settings;
    for (const JsonKey& key : keys->second) {
        const QJsonValue v = object.value(QString::fromStdString(key.name));
        std::string value;
        if (v.isString())
            value = v.toString().toStdString();
        else if (v.isDouble())
            value = QString::number(v.toDouble(), 'g', 17).toStdString();
        else
            throw UsageError{path + ":" + std::to_string(key.line) + ": " + key.name + " must be a string or a number"};
        settings.push_back({key.name, value, key.line});
    }
    RefuseDuplicates(settings, path);
    return settings;
}

std::vector<IniSection> ParseIniText(const std::string& text, const std::string& path)
{
    std::vector<IniSection> sections(1);
    std::stringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';')
            continue;
        if (line[start] == '[') {
            const auto close = line.find(']', start);
            sections.push_back({Trim(line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1)), number, {}});
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw UsageError{path + ":" + std::to_string(number) + ": expected NAME = VALUE"};
        sections.back().settings.push_back({Trim(line.substr(0, eq), " \t\r\""), Trim(line.substr(eq + 1), " \t\r\""), number});
    }
    for (const IniSection& section : sections)
        RefuseDuplicates(section.settings, path);
    return sections;
}

std::vector<Setting> ParseSettingsText(std::string text, const std::string& path)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3); // a UTF-8 byte-order mark, as some editors write
    if (LooksLikeJson(text)) {
        const JsonText json = ParseJsonText(text, path);
        if (!json.doc.isObject())
            throw UsageError{path + ": a JSON settings file is one object of NAME: VALUE pairs, not an array"};
        return SettingsOfObject(json, json.doc.object(), "", path);
    }
    // Sections are only headings here: the names of the whole file are one list.
    std::vector<Setting> settings;
    for (IniSection& section : ParseIniText(text, path))
        settings.insert(settings.end(), section.settings.begin(), section.settings.end());
    RefuseDuplicates(settings, path);
    return settings;
}

std::string ReadTextFile(const std::string& path, const std::string& what)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    if (S_ISDIR(st.st_mode))
        throw UsageError{path + " is a directory, not a " + what};
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        throw UsageError{path + " is not a regular file (or a pipe)"};
    const std::string tooLarge = path + " is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB: not a " + what;
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kMaxSettingsFile)
        throw UsageError{tooLarge};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxSettingsFile) {
            ::close(fd);
            throw UsageError{tooLarge};
        }
    }
    ::close(fd);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    return text;
}

std::vector<Setting> ReadSettingsFile(const std::string& path)
{
    return ParseSettingsText(ReadTextFile(path), path);
}

} // namespace ctl
