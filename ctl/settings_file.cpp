#include "settings_file.h"

#include "options.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ctl {

namespace {

int LineAt(const std::string& text, std::size_t at)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

// The keys of the top-level object in the order they stand, with where each stands. The text
// has been checked by the JSON parser already, so only strings and nesting need following.
std::vector<std::pair<std::string, std::size_t>> TopLevelKeys(const std::string& text)
{
    std::vector<std::pair<std::string, std::size_t>> keys;
    int depth = 0;
    bool expectKey = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i;
            std::string raw;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    raw += text[i++];
                raw += text[i];
            }
            if (depth == 1 && expectKey) {
                // Let the JSON parser undo the escapes.
                const QJsonDocument one = QJsonDocument::fromJson(QByteArray::fromStdString("[\"" + raw + "\"]"));
                keys.emplace_back(one.isArray() && !one.array().isEmpty() ? one.array().at(0).toString().toStdString() : raw, start);
                expectKey = false;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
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

std::vector<Setting> ParseSettingsText(std::string text, const std::string& path)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3); // a UTF-8 byte-order mark, as some editors write
    std::vector<Setting> settings;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        if (error.error != QJsonParseError::NoError)
            throw UsageError{path + ":" + std::to_string(LineAt(text, static_cast<std::size_t>(error.offset))) + ": not valid JSON ("
                             + error.errorString().toStdString() + ")"};
        if (!doc.isObject())
            throw UsageError{path + ": a JSON settings file is one object of NAME: VALUE pairs, not an array"};
        const QJsonObject object = doc.object();
        for (const auto& [key, at] : TopLevelKeys(text)) {
            const QJsonValue v = object.value(QString::fromStdString(key));
            std::string value;
            if (v.isString())
                value = v.toString().toStdString();
            else if (v.isDouble())
                value = QString::number(v.toDouble(), 'g', 17).toStdString();
            else
                throw UsageError{path + ":" + std::to_string(LineAt(text, at)) + ": " + key + " must be a string or a number"};
            settings.push_back({key, value, LineAt(text, at)});
        }
        RefuseDuplicates(settings, path);
        return settings;
    }
    std::stringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';' || line[start] == '[')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw UsageError{path + ":" + std::to_string(number) + ": expected NAME = VALUE"};
        settings.push_back({Trim(line.substr(0, eq), " \t\r\""), Trim(line.substr(eq + 1), " \t\r\""), number});
    }
    RefuseDuplicates(settings, path);
    return settings;
}

std::vector<Setting> ReadSettingsFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    if (S_ISDIR(st.st_mode))
        throw UsageError{path + " is a directory, not a settings file"};
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        throw UsageError{path + " is not a regular file (or a pipe)"};
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kMaxSettingsFile)
        throw UsageError{path + " is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB: not a settings file"};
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
            throw UsageError{path + " is larger than " + std::to_string(kMaxSettingsFile / 1024) + " KiB: not a settings file"};
        }
    }
    ::close(fd);
    return ParseSettingsText(std::move(text), path);
}

} // namespace ctl
