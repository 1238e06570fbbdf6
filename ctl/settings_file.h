// The NAME = VALUE pairs of a settings file for apply: a JSON object or an INI file. The file
// is checked whole before anything is sent: its kind and size, its shape, and names given
// twice. The pieces are shared with commission's plan files: the file checks, JSON with where
// each key of each object stands, and INI files in sections.
#pragma once

#include "json.h"
#include "options.h"
#include "text.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ctl {

struct Setting {
    std::string name, value;
    int line = 0; // where the name stands in the file
};

inline constexpr std::size_t kMaxSettingsFile = 1 << 20;

// Refuses a name given twice among `items` (anything with a name and a line: settings, JSON
// keys), naming both lines of the file at `path`.
template <typename T>
void RefuseTwice(const std::vector<T>& items, const std::string& path);

// Throws UsageError naming the file (and the line) on anything it cannot take. A path of "-"
// reads standard input, named by SourceName in messages.
std::vector<Setting> ReadSettingsFile(const std::string& path);
// How messages name the file at `path`: "stdin" for "-".
std::string SourceName(const std::string& path);
// The same for text already read; `path` only names it in messages.
std::vector<Setting> ParseSettingsText(std::string text, const std::string& path);

// The text of a regular file (or a pipe) of at most kMaxSettingsFile bytes, without a UTF-8
// byte-order mark; `what` names the kind of file in messages. Throws UsageError.
std::string ReadTextFile(const std::string& path, const std::string& what = "settings file");
// True when the text is to be read as JSON: it is valid JSON, or its first character opens an
// object. Anything else is INI, whose section headings ([1], [-3]) may look like a JSON array.
bool IsJsonText(const std::string& text);
int LineAt(const std::string& text, std::size_t at);

// A JSON document with the keys of every object in the order they stand, each with its line.
// Objects are named by their path: "" the top level, "profile", "targets/0/set".
struct JsonKey {
    std::string name;
    int line = 0;
};
struct JsonDocument {
    Json doc;
    // The keys of the object at `objectPath` in their order, names given twice included; none
    // for a path that names no object.
    const std::vector<JsonKey>& KeysAt(const std::string& objectPath) const;

    // Every array and object once, below the one it stands in ([0]: the top level), so that a
    // path costs its own part only, however deep it lies.
    struct Node {
        std::vector<JsonKey> keys;                             // an object's
        std::map<std::string, std::size_t, std::less<>> below; // by key or index
    };
    std::vector<Node> nodes;
};
// Throws UsageError for text that is not valid JSON, nests deeper than web::kMaxJsonDepth or
// is otherwise refused by the bounded reader, with the line of the fault.
JsonDocument ParseJsonText(const std::string& text, const std::string& path);
// A scalar of a settings file as text: a string as it is, a number in its shortest form, true
// or false; nothing for an array, an object or null.
std::optional<std::string> ScalarText(const Json& value, bool allowBool);
// The NAME: VALUE pairs of one object of NAMEs (strings or numbers), in their order; names
// given twice are refused.
std::vector<Setting> SettingsOfObject(const JsonDocument& json, const Json& object, const std::string& objectPath, const std::string& path);

// An INI file in sections; the pairs before the first section have an empty name.
struct IniSection {
    std::string name;
    int line = 0;
    std::vector<Setting> settings;
};
// Names given twice within one section are refused.
std::vector<IniSection> ParseIniText(const std::string& text, const std::string& path);

template <typename T>
void RefuseTwice(const std::vector<T>& items, const std::string& path)
{
    std::map<std::string, int> seen;
    for (const T& item : items)
        if (const auto [it, fresh] = seen.emplace(item.name, item.line); !fresh)
            throw UsageError{path + ":" + std::to_string(item.line) + ": " + Excerpt(item.name) + " is given twice (also on line " + std::to_string(it->second)
                             + "); nothing was written"};
}

} // namespace ctl
