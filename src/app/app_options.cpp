#include "app_options.h"

#include <sstream>

const char* const kAppHelp = R"(Usage: kv31tool [--lang zh|en] [--log FILE] [Qt options]

The desktop tool for the KV31-P, a two-channel analog output module that answers as a Modbus
RTU slave on a serial line: pick a serial port and line settings, open the port, then read
and write the module's parameters one button at a time. Every frame sent and received shows
in hex in the traffic pane.

Options:
  --lang zh|en      the window's language for this run [the setting Window/Language, else
                    Chinese under a Chinese, C or POSIX locale and English under any other]
  --log FILE        append every line of the traffic pane to FILE with its date and time
                    [the setting Window/LogFile]
  -h, --help        this text
  --version         the version
  -platform NAME, -style NAME, ...
                    Qt's own options, as every Qt program takes them

Environment:
  KV31_PORTS        numbered ports as comma-separated N=PATH entries; PATH a device, or a
                    gateway as tcp://HOST[:PORT] (Modbus TCP) or rtu+tcp://HOST[:PORT]
  KV31_CONNECT_TIMEOUT
                    how long a gateway may take to connect, in ms [3000]

Ports 1 to 100 show as COM1 to COM100; a number KV31_PORTS does not name is /dev/ttyUSB0..15
(1-16), /dev/ttyACM0..15 (17-32) or /dev/ttyS0..31 (33-64). Only ports that open are listed.
The settings are kept in ~/.config/kv31tool/kv31tool.conf.
)";

AppOptions ParseAppOptions(const std::vector<std::string>& args, std::ostream& warn)
{
    AppOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "-h" || name == "--help" || name == "--version") {
            if (options.info == AppInfo::None)
                options.info = name == "--version" ? AppInfo::Version : AppInfo::Help;
            continue;
        }
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "--lang" && name != "--log") {
            warn << "warning: unknown argument " << args[i] << "; ignored\n";
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                warn << "warning: " << name << " needs a value; ignored\n";
                continue;
            }
            value = args[++i];
        }
        if (name == "--log") {
            if (value->empty())
                warn << "warning: --log needs a file name; ignored\n";
            else
                options.logFile = *value;
        } else if (const std::optional<Language> language = ParseLanguage(*value)) {
            options.language = language;
        } else {
            warn << "warning: --lang takes zh or en, not " << *value << "; ignored\n";
        }
    }
    return options;
}

AppInfo InfoRequested(const std::vector<std::string>& args)
{
    std::ostringstream ignored;
    return ParseAppOptions(args, ignored).info;
}

std::string LogFileFrom(const AppOptions& options, const SettingsStore& settings)
{
    if (options.logFile)
        return *options.logFile;
    return settings.Read("Window", "LogFile").value_or(std::string());
}
