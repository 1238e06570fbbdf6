// The window's command line: --lang zh|en and --log FILE (also as --lang=en, --log=FILE).
// Anything else, an option without its value and a value refused are ignored with a warning
// that quotes what it refuses. A value that starts with "--" is taken for the next option,
// so the option before it has no value.
#pragma once

#include "language.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct AppOptions {
    std::optional<Language> language;
    std::optional<std::string> logFile;
};

// `args` without the program's name, after Qt has taken its own options.
AppOptions ParseAppOptions(const std::vector<std::string>& args, std::ostream& warn);

// The log file: --log, else the setting Window/LogFile; empty for none.
std::string LogFileFrom(const AppOptions& options, const SettingsReader& settings);
