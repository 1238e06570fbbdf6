// A settings store in memory.
#pragma once

#include "settings_store.h"

#include <map>
#include <optional>
#include <string>
// Holds settings in one map keyed by section, a slash, then key; Read returns what Write last
// stored for that pair, or nullopt if it was never written.
class MemorySettingsStore : public SettingsStore {
public:
    std::map<std::string, std::string> values; // "Section/Key" -> value
    std::optional<std::string> Read(const std::string& section, const std::string& key) const override
    {
        // A slash inside a section or key can collide: section "a/b" with key "c" and section "a"
        // with key "b/c" share one entry.
        const auto it = values.find(section + "/" + key);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void Write(const std::string& section, const std::string& key, const std::string& value) override
    {
        values[section + "/" + key] = value;
    }
};
