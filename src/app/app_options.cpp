/*
 * Parses the window's own command-line words into AppOptions and writes a quoted warning for each
 * word it drops. It also answers two questions the start-up code asks: whether help or version
 * text is wanted, and which log file to use. ParseAppOptions walks the arguments once, left to
 * right, and looks at most one word ahead for a value. A later --lang or --log overwrites an
 * earlier one, but the first of --help and --version wins. InfoRequested runs the same parse with
 * its warnings thrown away, and LogFileFrom puts the command line ahead of the stored setting.
 */
#include "app_options.h"

#include "text.h"

#include <sstream>

namespace {

// A value as a warning shows it: in double quotes, so that an empty or blank value is seen,
// with quotes, backslashes and control characters escaped.
std::string Quoted(const std::string& value)
{
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // Any other byte below 0x20, and DEL, becomes \x and two hex digits: byte 0x07 gives
            // \x07. Bytes of 0x80 and above are neither below 0x20 nor 0x7F, so they are copied as
            // they are and UTF-8 text passes through whole.
            out += "\\x" + HexDigits(static_cast<unsigned char>(c), 2);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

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
            // Only the first info word counts: `--version --help` yields Version. The loop goes
            // on, so later words are still checked and warned about.
            if (options.info == AppInfo::None)
                options.info = name == "--version" ? AppInfo::Version : AppInfo::Help;
            continue;
        }
        std::optional<std::string> value;
        // Only a word that starts with "--" is split, at its first '=': `--lang=en` gives name
        // --lang and value en, `--log=a=b` gives value a=b, and `--log=` gives an empty value.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "--lang" && name != "--log") {
            // The warning quotes the whole original word, args[i], not the name cut at '=', so
            // `--color=red` is shown as typed.
            warn << "warning: unknown argument " << Quoted(args[i]) << "; ignored\n";
            continue;
        }
        // A word that starts with "--" is the next option, not this one's value: `--log --lang
        // en` must not log to a file named "--lang".
        if (!value && i + 1 < args.size() && !args[i + 1].starts_with("--"))
            value = args[++i];
        // No value here means either this was the last word, or the next word starts with "--" and
        // is left for the next turn of the loop.
        if (!value) {
            if (i + 1 < args.size())
                warn << "warning: " << name << " needs a value, not the option " << Quoted(args[i + 1]) << "; ignored\n";
            else
                warn << "warning: " << name << " needs a value; ignored\n";
            continue;
        }
        // Only the `--lang=--x` or `--log=--x` form reaches this, because a separate word that
        // starts with "--" is never taken as a value.
        if (value->starts_with("--")) {
            warn << "warning: " << name << " needs a value, not the option " << Quoted(*value) << "; ignored\n";
            continue;
        }
        if (name == "--log") {
            // Both `--log=` and an empty separate word after --log arrive here empty, and both are
            // refused.
            if (value->empty())
                warn << "warning: --log: " << Quoted(*value) << " is not a file name; ignored\n";
            else
                options.logFile = *value;
        } else if (const std::optional<Language> language = ParseLanguage(*value)) {
            options.language = language;
        } else {
            warn << "warning: --lang: " << Quoted(*value) << " is not zh or en; ignored\n";
        }
    }
    return options;
}

AppInfo InfoRequested(const std::vector<std::string>& args)
{
    std::ostringstream ignored;
    // The info field does not depend on the warnings, so discarding them gives the same answer as
    // a full parse.
    return ParseAppOptions(args, ignored).info;
}

std::string LogFileFrom(const AppOptions& options, const SettingsReader& settings)
{
    if (options.logFile)
        return *options.logFile;
    // With neither --log nor the setting, the result is an empty string, which callers take as no
    // log file.
    return settings.Read("Window", "LogFile").value_or(std::string());
}
