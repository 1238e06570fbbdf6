// Reading the user's settings safely: a value edited by hand must never change what the tool
// shows, opens or sends beyond what that setting is for.
#pragma once

#include "kv31_protocol.h"
#include "settings_store.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kv31 {
// The name the tool's settings are stored under, by the window and read by kv31ctl.
inline constexpr const char* kSettingsName = "kv31tool";
inline constexpr const char* kDefaultWebAddress = "www.kv31-module.example";
} // namespace kv31

// The maker's web address: as shown, and the address opened for it.
struct WebAddress {
    std::string shown;
    std::string url; // always http or https
};

// An http or https address, or a bare host name (which is opened with https); at most
// kMaxWebAddress characters, no spaces, quotes or markup. Nothing for anything else.
inline constexpr std::size_t kMaxWebAddress = 200;
std::optional<WebAddress> ParseWebAddress(std::string_view text);

// Maker/WebAddress, or the default with a warning on `warn` when the stored value is unusable.
WebAddress WebAddressFromSettings(const SettingsReader& settings, std::ostream& warn);

// A 16-bit key as decimal or 0x-prefixed hexadecimal text; nothing for anything else
// (a leading zero is not read as octal).
std::optional<std::uint16_t> ParseKeySetting(std::string_view text);

// Module/RestartKey and Module/ResetKey, each falling back to its default with a warning.
kv31::ModuleKeys KeysFromSettings(const SettingsReader& settings, std::ostream& warn);
