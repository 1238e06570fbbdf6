// The per-user settings store, addressed by section and key; values are text.
#pragma once

#include <optional>
#include <string>

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> Read(const std::string& section, const std::string& key) const = 0;
    virtual void Write(const std::string& section, const std::string& key, const std::string& value) = 0;
};

// QSettings under the application's name (the executable's file name without extension).
class QtSettingsStore : public SettingsStore {
public:
    explicit QtSettingsStore(std::string applicationName);
    std::optional<std::string> Read(const std::string& section, const std::string& key) const override;
    void Write(const std::string& section, const std::string& key, const std::string& value) override;

private:
    std::string m_app;
};
