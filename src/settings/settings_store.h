// The per-user settings, addressed by section and key; values are text. The window reads and
// writes them through QSettings; kv31ctl only reads them, from the file QSettings writes.
#pragma once

#include <optional>
#include <string>

class SettingsReader {
public:
    virtual ~SettingsReader() = default;
    virtual std::optional<std::string> Read(const std::string& section, const std::string& key) const = 0;
};

class SettingsStore : public SettingsReader {
public:
    virtual void Write(const std::string& section, const std::string& key, const std::string& value) = 0;
};
