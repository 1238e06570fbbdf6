// The window's command line: --lang zh|en and --log FILE (also as --lang=en, --log=FILE), and
// -h/--help and --version, which print instead of starting the window. Anything else, an option
// without its value and a value refused are ignored with a warning that quotes what it refuses.
// A value that starts with "--" is taken for the next option, so the option before it has no
// value.
#pragma once

#include "language.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// What the command line asks to print instead of the window (the first of --help and --version).
enum class AppInfo { None, Help, Version };

struct AppOptions {
    std::optional<Language> language;
    std::optional<std::string> logFile;
    AppInfo info = AppInfo::None;
};

// `args` without the program's name, after Qt has taken its own options.
AppOptions ParseAppOptions(const std::vector<std::string>& args, std::ostream& warn);

// --help or --version in the raw arguments: read before Qt starts, so that both answer without a
// display (Qt's own options are passed over without a warning).
AppInfo InfoRequested(const std::vector<std::string>& args);

// The text of --help.
extern const char* const kAppHelp;

// The log file: --log, else the setting Window/LogFile; empty for none.
std::string LogFileFrom(const AppOptions& options, const SettingsReader& settings);
