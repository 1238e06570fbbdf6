// The window's settings file read without Qt, for kv31ctl: the INI format QSettings writes
// (sections, keys with %-escapes, values with quotes, backslash escapes and lists). Where the
// file is: $XDG_CONFIG_HOME (or ~/.config) /NAME/NAME.conf on Linux, %APPDATA%\NAME\NAME.ini on
// Windows.
#pragma once

#include "settings_store.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

// One line of an INI text that says something, as the settings file's reader and kv31ctl's
// setting and plan files read them: a section heading (its text between [ and ]), a NAME = VALUE
// pair (split at the first '='), or other text. Each part is trimmed of blanks and carriage
// returns, nothing is unescaped.
struct IniLine {
    enum Kind { Heading, Pair, Other } kind = Other;
    int number = 0;         // counted from 1
    std::string_view name;  // the heading's text or the pair's name
    std::string_view value; // the pair's value
};
// Calls `take` for each line of the text; lines end at any of `lineEnds`; blank lines and those
// that begin with one of `comments` are left out.
void ForEachIniLine(std::string_view text, std::string_view lineEnds, std::string_view comments,
                    const std::function<void(const IniLine&)>& take);

// The "Section/Key" -> value pairs of the text; a value QSettings would read as a list of more
// than one item reads as empty text, as QSettings gives it.
std::map<std::string, std::string> ParseSettingsIni(std::string_view text);

class IniSettingsReader : public SettingsReader {
public:
    // Reads the file once; a missing or unreadable file holds no settings.
    explicit IniSettingsReader(const std::string& path);
    std::optional<std::string> Read(const std::string& section, const std::string& key) const override;

    // The file QSettings keeps for an application of that name (the organisation is the same).
    static std::string PathFor(const std::string& applicationName);

private:
    std::map<std::string, std::string> m_values;
};
