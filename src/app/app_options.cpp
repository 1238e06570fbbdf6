#include "app_options.h"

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

std::string LogFileFrom(const AppOptions& options, const SettingsReader& settings)
{
    if (options.logFile)
        return *options.logFile;
    return settings.Read("Window", "LogFile").value_or(std::string());
}
