// The window's language: Chinese (the source texts) or English (the built-in translation).
// Chinese for a Chinese, C or POSIX locale, English for any other; --lang and the setting
// Window/Language override the locale.
#pragma once

#include "settings_store.h"

#include <QString>
#include <QTranslator>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

enum class Language { Chinese, English };

// "zh" or "en" (any case); nothing for anything else.
std::optional<Language> ParseLanguage(std::string_view text);

// The language of a locale name as the environment gives it ("zh_CN.UTF-8", "de_DE", "C").
Language LanguageOfLocale(std::string_view locale);

// The user's interface language from the environment: LC_ALL, LC_MESSAGES or LANG (the first
// set), then LANGUAGE's first entry unless the locale is C or POSIX.
Language LanguageOfEnvironment(const std::function<std::string(const char*)>& getenv);
// The desktop's language: from the environment on Unix, from the system locale elsewhere.
Language SystemLanguage();

// --lang first, then Window/Language (an unusable value is ignored with a warning), then
// the environment's language.
Language ChooseLanguage(const std::optional<Language>& option, const SettingsReader& settings, Language environment,
                        std::ostream& warn);

// Where Qt's own translations are installed (Debian: qt6-translations-l10n).
QString QtTranslationsDir();

// Installs the window's language while it lives: the English translation of the tool's texts,
// or for Chinese, Qt's own Chinese translation (qt_zh_CN.qm in `qtTranslations`), so that the
// standard dialogs (message box buttons, the file dialog, its overwrite question) speak
// Chinese too. Qt's texts are English without a translation. The language in force is
// CurrentLanguage(). A missing translation is reported on `warn` and the texts stay as written.
class UiLanguage {
public:
    explicit UiLanguage(Language language, const QString& qtTranslations = QtTranslationsDir(), std::ostream& warn = std::cerr);
    ~UiLanguage();
    UiLanguage(const UiLanguage&) = delete;
    UiLanguage& operator=(const UiLanguage&) = delete;

private:
    QTranslator m_translator;
    QTranslator m_qtTranslator;
    Language m_previous;
    bool m_installed = false;
    bool m_qtInstalled = false;
};
Language CurrentLanguage();

// Texts that the logic layers (command groups, reply cycle, protocol tables) hand to the
// window, translated line by line: a line that is a source text becomes its translation,
// any other line (numbers, hex, paths) stays as it is.
QString TrLogic(const QString& text);
std::string TrLogic(const std::string& text);
