// The settings store of the window: QSettings under the application's name (the executable's
// file name without extension).
#pragma once

#include "settings_store.h"

class QtSettingsStore : public SettingsStore {
public:
    explicit QtSettingsStore(std::string applicationName);
    std::optional<std::string> Read(const std::string& section, const std::string& key) const override;
    void Write(const std::string& section, const std::string& key, const std::string& value) override;

private:
    std::string m_app;
};
