/*
 * Chooses the window's language and puts it into force. ChooseLanguage takes the command-line
 * option first, then the stored Window/Language setting, then the environment's language. A
 * UiLanguage object installs translators and sets the file's current language, then restores the
 * language it found when it is destroyed, so nested objects must end in reverse order of creation.
 * TrLogic reads that current language and, under English, translates line by line in the "Logic"
 * context, whose source texts kLogicTexts lists for lupdate.
 */
#include "language.h"

#include "text.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace {

// Chinese until a UiLanguage says otherwise, so TrLogic passes texts through untouched before any
// translator is installed.
Language g_language = Language::Chinese;

// C and POSIX, with or without a codeset ("C.UTF-8"); no locale at all is C too.
bool IsCLocale(std::string_view locale)
{
    // Case-sensitive prefix test: "C.UTF-8" and "POSIX" match, while "c" or "ca_ES" do not and go
    // on to the "zh" check.
    return locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.") || locale.starts_with("C@");
}

} // namespace

std::optional<Language> ParseLanguage(std::string_view text)
{
    // Whole-string match after lowering: "ZH" and "En" are accepted, "zh_CN" or "en " are not.
    const std::string t = Lower(text);
    if (t == "zh")
        return Language::Chinese;
    if (t == "en")
        return Language::English;
    return std::nullopt;
}

Language LanguageOfLocale(std::string_view locale)
{
    // Examples: "zh_TW.UTF-8" and "" give Chinese, "de_DE" gives English.
    if (IsCLocale(locale) || Lower(locale).starts_with("zh"))
        return Language::Chinese;
    return Language::English;
}

Language LanguageOfEnvironment(const std::function<std::string(const char*)>& getenv)
{
    std::string locale;
    // An empty value counts as unset, so LC_ALL="" falls through to LC_MESSAGES; if all three are
    // empty, the locale stays empty and the C check below gives Chinese.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = getenv(name);
        if (!locale.empty())
            break;
    }
    // As with gettext: LANGUAGE counts only when the locale is not C.
    if (IsCLocale(locale))
        return Language::Chinese;
    const std::string list = getenv("LANGUAGE");
    // Only the entry before the first colon counts, and an empty one falls back to the locale:
    // LANG=de_DE with LANGUAGE=zh_CN:en gives Chinese, while LANGUAGE=":en" gives English from
    // de_DE, not from "en".
    const std::string first = list.substr(0, list.find(':'));
    return LanguageOfLocale(first.empty() ? locale : first);
}

Language SystemLanguage()
{
#ifdef Q_OS_WIN
    return LanguageOfLocale(QLocale::system().name().toStdString());
#else
    return LanguageOfEnvironment([](const char* name) { return qEnvironmentVariable(name).toStdString(); });
#endif
}

Language ChooseLanguage(const std::optional<Language>& option, const SettingsReader& settings, Language environment,
                        std::ostream& warn)
{
    if (option)
        return *option;
    // An absent setting falls through silently and an unusable one warns and falls through; with
    // an option given the setting is never read, so it is never warned about.
    if (const std::optional<std::string> stored = settings.Read("Window", "Language")) {
        if (const std::optional<Language> language = ParseLanguage(*stored))
            return *language;
        warn << "warning: setting Window/Language is neither zh nor en; ignored\n";
    }
    return environment;
}

QString QtTranslationsDir()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

UiLanguage::UiLanguage(Language language, const QString& qtTranslations, std::ostream& warn)
    : m_previous(g_language)
{
    if (language == Language::English) {
        // English counts only if the catalogue both loads and installs; a failure at either step
        // leaves m_installed false.
        if (m_translator.load(QStringLiteral(":/i18n/kv31tool_en.qm")) && QCoreApplication::installTranslator(&m_translator))
            m_installed = true;
        else
            warn << "warning: the English translation is missing; the window stays in Chinese\n";
    }
    // A failed English request thus ends as Chinese, and Qt's Chinese catalogue is tried next.
    g_language = m_installed ? Language::English : Language::Chinese;
    if (g_language == Language::Chinese) {
        // qt_zh_CN.qm names the catalogues of Qt's modules (qtbase_zh_CN.qm, ...), loaded with it.
        if (m_qtTranslator.load(QStringLiteral("qt_zh_CN"), qtTranslations) && QCoreApplication::installTranslator(&m_qtTranslator))
            m_qtInstalled = true;
        else
            warn << "warning: Qt's Chinese translation is missing from " << qtTranslations.toStdString()
                      << " (Debian: qt6-translations-l10n); standard dialogs stay in English\n";
    }
}

UiLanguage::~UiLanguage()
{
    // Only translators that were actually installed are removed.
    if (m_qtInstalled)
        QCoreApplication::removeTranslator(&m_qtTranslator);
    if (m_installed)
        QCoreApplication::removeTranslator(&m_translator);
    g_language = m_previous;
}

Language CurrentLanguage()
{
    return g_language;
}

QString TrLogic(const QString& text)
{
    if (g_language == Language::Chinese)
        return text; // the source texts, untouched
    // Splitting on '\n' keeps empty lines, which skip the lookup, so the join rebuilds the breaks
    // exactly. A trailing '\r' is cut before the lookup and put back, so "text\r\n0A 1B" looks up
    // "text", and "0A 1B" comes back unchanged when the catalogue has no entry for it.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const bool cr = line.endsWith(QLatin1Char('\r'));
        if (cr)
            line.chop(1);
        if (!line.isEmpty())
            line = QCoreApplication::translate("Logic", line.toUtf8().constData());
        if (cr)
            line += QLatin1Char('\r');
    }
    return lines.join(QLatin1Char('\n'));
}

std::string TrLogic(const std::string& text)
{
    if (g_language == Language::Chinese)
        return text;
    // Converts through UTF-8 only under English; under Chinese the string is returned without
    // conversion.
    return TrLogic(QString::fromStdString(text)).toStdString();
}

// The texts the logic layers show, one line each, for lupdate: command groups' messages and
// field texts, the reply cycle's messages and traffic labels, the product's names.
[[maybe_unused]] static const char* const kLogicTexts[] = {
    QT_TRANSLATE_NOOP("Logic", "请先选择通道"),
    QT_TRANSLATE_NOOP("Logic", "请先输入数值"),
    QT_TRANSLATE_NOOP("Logic", "请先选择"),
    QT_TRANSLATE_NOOP("Logic", "请先选择模式"),
    QT_TRANSLATE_NOOP("Logic", "请先选择类型"),
    QT_TRANSLATE_NOOP("Logic", "数据超范围（0~65535）"),
    QT_TRANSLATE_NOOP("Logic", "数据超范围（-128~127）"),
    QT_TRANSLATE_NOOP("Logic", "数据超范围（-3276~3276）"),
    QT_TRANSLATE_NOOP("Logic", "站地址超范围（0~65535）"),
    QT_TRANSLATE_NOOP("Logic", "复位成功"),
    QT_TRANSLATE_NOOP("Logic", "电压电流值"),
    QT_TRANSLATE_NOOP("Logic", "AD值"),
    QT_TRANSLATE_NOOP("Logic", "电流"),
    QT_TRANSLATE_NOOP("Logic", "电压"),
    QT_TRANSLATE_NOOP("Logic", "开路"),
    QT_TRANSLATE_NOOP("Logic", "短路"),
    QT_TRANSLATE_NOOP("Logic", "超限"),
    QT_TRANSLATE_NOOP("Logic", "错误"),
    QT_TRANSLATE_NOOP("Logic", "命令格式错误!"),
    QT_TRANSLATE_NOOP("Logic", "站地址必须是数字!"),
    QT_TRANSLATE_NOOP("Logic", "串口未打开!"),
    QT_TRANSLATE_NOOP("Logic", "发送: "),
    QT_TRANSLATE_NOOP("Logic", "接收: "),
    QT_TRANSLATE_NOOP("Logic", "本软件不支持43000波特率"),
    QT_TRANSLATE_NOOP("Logic", "KV31-P调试软件"),
    QT_TRANSLATE_NOOP("Logic", "KV31-P 调试软件"),
};
