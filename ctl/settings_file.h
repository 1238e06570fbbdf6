// The NAME = VALUE pairs of a settings file for apply: a JSON object or an INI file. The file
// is checked whole before anything is sent: its kind and size, its shape, and names given
// twice.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ctl {

struct Setting {
    std::string name, value;
    int line = 0; // where the name stands in the file
};

inline constexpr std::size_t kMaxSettingsFile = 1 << 20;

// Throws UsageError naming the file (and the line) on anything it cannot take.
std::vector<Setting> ReadSettingsFile(const std::string& path);
// The same for text already read; `path` only names it in messages.
std::vector<Setting> ParseSettingsText(std::string text, const std::string& path);

} // namespace ctl
