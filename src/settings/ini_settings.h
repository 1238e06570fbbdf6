// The window's settings file read without Qt, for kv31ctl: the INI format QSettings writes
// (sections, keys with %-escapes, values with quotes, backslash escapes and lists). Where the
// file is: $XDG_CONFIG_HOME (or ~/.config) /NAME/NAME.conf on Linux, %APPDATA%\NAME\NAME.ini on
// Windows.
#pragma once

#include "settings_store.h"

#include <map>
#include <string>
#include <string_view>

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
