#include "app_options.h"

#include <cstdio>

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
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

AppOptions ParseAppOptions(const std::vector<std::string>& args, std::ostream& warn)
{
    AppOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "--lang" && name != "--log") {
            warn << "warning: unknown argument " << Quoted(args[i]) << "; ignored\n";
            continue;
        }
        // A word that starts with "--" is the next option, not this one's value: `--log --lang
        // en` must not log to a file named "--lang".
        if (!value && i + 1 < args.size() && !args[i + 1].starts_with("--"))
            value = args[++i];
        if (!value) {
            if (i + 1 < args.size())
                warn << "warning: " << name << " needs a value, not the option " << Quoted(args[i + 1]) << "; ignored\n";
            else
                warn << "warning: " << name << " needs a value; ignored\n";
            continue;
        }
        if (value->starts_with("--")) {
            warn << "warning: " << name << " needs a value, not the option " << Quoted(*value) << "; ignored\n";
            continue;
        }
        if (name == "--log") {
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

std::string LogFileFrom(const AppOptions& options, const SettingsReader& settings)
{
    if (options.logFile)
        return *options.logFile;
    return settings.Read("Window", "LogFile").value_or(std::string());
}
