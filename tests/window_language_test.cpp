// The window's language: which one a user gets, the English translation's completeness
// against the sources, the English window and its messages without a Chinese text left, its
// texts within their controls, and the pictures drawn for high-resolution screens.
#include "app_options.h"
#include "frmsplash.h"
#include "language.h"
#include "manual_timer.h"
#include "product_picture.h"
#include "qt_messages.h"
#include "test_paths.h"
#include "window_services.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QFileDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

// ---- Which language ------------------------------------------------------------------------

struct LanguageCase {
    const char* name;
    std::map<std::string, std::string> env;
    // The `--lang` option's value; empty when the case passes no option, so only the setting and
    // the environment decide.
    std::optional<Language> option;
    // Stored under Window/Language exactly as written, so "EN" and "fr" reach ChooseLanguage
    // unchanged.
    const char* setting; // Window/Language; nullptr: none
    Language expected;
    // True when ChooseLanguage is expected to write anything at all to its warning stream; the
    // exact wording is not checked here.
    bool warns = false;
};

class LanguageChoice : public testing::TestWithParam<LanguageCase> {};

// Each case runs against its own fake environment and an in-memory settings store, so the real
// process locale and any saved settings cannot change the outcome.
TEST_P(LanguageChoice, FollowsTheLocaleUnlessTheOptionOrTheSettingSays)
{
    const LanguageCase& c = GetParam();
    // The lambda stands in for reading environment variables. A name missing from the case's map
    // reads as an empty string, the same as an unset variable.
    const Language environment = LanguageOfEnvironment([&](const char* name) {
        const auto it = c.env.find(name);
        return it == c.env.end() ? std::string() : it->second;
    });
    MemorySettingsStore settings;
    if (c.setting)
        settings.values["Window/Language"] = c.setting;
    std::ostringstream warn;
    EXPECT_EQ(ChooseLanguage(c.option, settings, environment, warn), c.expected);
    // On failure the warning text is printed, so an unexpected or absent warning shows what was
    // said.
    EXPECT_EQ(!warn.str().empty(), c.warns) << warn.str();
}

using E = std::map<std::string, std::string>;
// Short aliases used by the case tables below and by the standard-button cases further down.
constexpr Language zh = Language::Chinese;
constexpr Language en = Language::English;
// Worked cases: LC_ALL=POSIX beats LANG=de_DE and gives Chinese. LC_MESSAGES=fr_FR beats
// LANG=zh_CN and gives English. LANGUAGE=zh_CN:en beats LANG=en_GB and gives Chinese, but under
// LANG=C the list is ignored. The option en beats a setting of "zh". A setting of "EN" in capitals
// still gives English. The setting "fr" is refused with a warning, and the result, English, is
// what LANG=fr_FR alone would give.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageChoice,
    testing::Values(LanguageCase{"Chinese", E{{"LANG", "zh_CN.UTF-8"}}, {}, nullptr, zh},
                    LanguageCase{"Taiwanese", E{{"LANG", "zh_TW.UTF-8"}}, {}, nullptr, zh},
                    LanguageCase{"CLocale", E{{"LANG", "C"}}, {}, nullptr, zh},
                    LanguageCase{"CUtf8", E{{"LANG", "C.UTF-8"}}, {}, nullptr, zh},
                    LanguageCase{"Posix", E{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, {}, nullptr, zh},
                    LanguageCase{"NothingSet", E{}, {}, nullptr, zh},
                    LanguageCase{"English", E{{"LANG", "en_US.UTF-8"}}, {}, nullptr, en},
                    LanguageCase{"German", E{{"LANG", "de_DE.UTF-8"}}, {}, nullptr, en},
                    LanguageCase{"MessagesBeforeLang", E{{"LC_MESSAGES", "fr_FR"}, {"LANG", "zh_CN"}}, {}, nullptr, en},
                    LanguageCase{"LanguageListFirst", E{{"LANG", "en_GB"}, {"LANGUAGE", "zh_CN:en"}}, {}, nullptr, zh},
                    LanguageCase{"LanguageListIgnoredUnderC", E{{"LANG", "C"}, {"LANGUAGE", "en"}}, {}, nullptr, zh},
                    LanguageCase{"OptionOverLocale", E{{"LANG", "zh_CN.UTF-8"}}, en, "zh", en},
                    LanguageCase{"SettingOverLocale", E{{"LANG", "C"}}, {}, "EN", en},
                    LanguageCase{"UnusableSettingWarns", E{{"LANG", "fr_FR"}}, {}, "fr", en, true}),
    [](const auto& p) { return std::string(p.param.name); });

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<Language> language;
    std::optional<std::string> logFile;
    // The exact text expected on the warning stream; an empty string means nothing may be written.
    const char* warning; // what stderr gets
    AppInfo info = AppInfo::None;
};

// Lets gtest print only the case name when a case fails, instead of dumping the raw bytes of the
// struct.
void PrintTo(const OptionsCase& c, std::ostream* os)
{
    *os << c.name;
}
class AppOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(AppOptionsTest, LangAndLogAreReadAndAnythingElseWarnsQuotingWhatItRefuses)
{
    std::ostringstream warn;
    // Warnings go to the given stream rather than to stderr, so the test can compare them word for
    // word.
    const AppOptions options = ParseAppOptions(GetParam().args, warn);
    EXPECT_EQ(options.language, GetParam().language);
    EXPECT_EQ(options.logFile, GetParam().logFile);
    EXPECT_EQ(warn.str(), GetParam().warning);
    EXPECT_EQ(options.info, GetParam().info);
    // Read before Qt starts, from the same arguments: the same answer, without a warning.
    EXPECT_EQ(InfoRequested(GetParam().args), GetParam().info);
}

// Worked cases: `--log --lang en` drops `--log` with a warning and still reads `--lang en`.
// `--log=--lang en` refuses the joined value as a whole, so "en" is left on its own and is
// reported as an unknown argument, which gives two warnings. Control characters are quoted
// escaped, so newline and ESC appear as \n and \x1B. Of `--version --help`, the first one wins.
// Qt's own `-platform offscreen` warns but does not stop `--version`.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppOptionsTest,
    testing::Values(
        OptionsCase{"Separate", {"--lang", "en", "--log", "/tmp/t.log"}, en, "/tmp/t.log", ""},
        OptionsCase{"Joined", {"--lang=zh", "--log=/tmp/a b.log"}, zh, "/tmp/a b.log", ""},
        OptionsCase{"ALogNameWithOneDash", {"--log", "-t.log"}, {}, "-t.log", ""},
        OptionsCase{"UnknownLanguage", {"--lang", "fr"}, {}, {}, "warning: --lang: \"fr\" is not zh or en; ignored\n"},
        OptionsCase{"EmptyLanguage", {"--lang", ""}, {}, {}, "warning: --lang: \"\" is not zh or en; ignored\n"},
        OptionsCase{"EmptyJoinedLanguage", {"--lang="}, {}, {}, "warning: --lang: \"\" is not zh or en; ignored\n"},
        OptionsCase{"ALanguageWithControlCharacters", {"--lang", "en\n\x1b"}, {}, {},
                    "warning: --lang: \"en\\n\\x1B\" is not zh or en; ignored\n"},
        OptionsCase{"MissingValue", {"--log"}, {}, {}, "warning: --log needs a value; ignored\n"},
        OptionsCase{"AnOptionWhereTheLogNameShouldBe", {"--log", "--lang", "en"}, en, {},
                    "warning: --log needs a value, not the option \"--lang\"; ignored\n"},
        OptionsCase{"AnOptionWhereTheLanguageShouldBe", {"--lang", "--log", "t.log"}, {}, "t.log",
                    "warning: --lang needs a value, not the option \"--log\"; ignored\n"},
        OptionsCase{"AnOptionJoinedAsTheValue", {"--log=--lang", "en"}, {}, {},
                    "warning: --log needs a value, not the option \"--lang\"; ignored\n"
                    "warning: unknown argument \"en\"; ignored\n"},
        OptionsCase{"EmptyLogName", {"--log="}, {}, {}, "warning: --log: \"\" is not a file name; ignored\n"},
        OptionsCase{"UnknownArgument", {"--verbose", "--lang", "en"}, en, {}, "warning: unknown argument \"--verbose\"; ignored\n"},
        OptionsCase{"Help", {"--lang", "en", "--help"}, en, {}, "", AppInfo::Help},
        OptionsCase{"ShortHelp", {"-h"}, {}, {}, "", AppInfo::Help},
        OptionsCase{"FirstOfHelpAndVersion", {"--version", "--help"}, {}, {}, "", AppInfo::Version},
        OptionsCase{"VersionBesideQtsOptions", {"-platform", "offscreen", "--version"}, {}, {},
                    "warning: unknown argument \"-platform\"; ignored\nwarning: unknown argument \"offscreen\"; ignored\n", AppInfo::Version},
        OptionsCase{"VersionWhereTheLogNameShouldBe", {"--log", "--version"}, {}, {},
                    "warning: --log needs a value, not the option \"--version\"; ignored\n", AppInfo::Version}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LogFileChoice, TheOptionOverridesTheSetting)
{
    MemorySettingsStore settings;
    // With neither the option nor the setting, the result is an empty path.
    EXPECT_EQ(LogFileFrom({}, settings), "");
    settings.values["Window/LogFile"] = "/var/tmp/kv31.log";
    EXPECT_EQ(LogFileFrom({}, settings), "/var/tmp/kv31.log");
    // An options value carrying a log file takes precedence over the Window/LogFile setting read
    // just above.
    EXPECT_EQ(LogFileFrom({{}, std::string("/tmp/x.log")}, settings), "/tmp/x.log");
}

// ---- The translation against the sources -----------------------------------------------------

struct TsMessage {
    // `type` is the translation element's type attribute; in the Qt Linguist format it is empty
    // only for a finished translation.
    QString context, source, translation, type;
};

// Reads the translation file as a stream. Each `name` element sets the context that is stamped on
// the `message` elements that follow it, and each `source` and `translation` element fills in the
// most recent message.
std::vector<TsMessage> ReadTs()
{
    QFile file(QStringLiteral(KV31_TS_FILE));
    // Uses EXPECT rather than ASSERT, so an unreadable file yields an empty list; the caller's
    // ASSERT on emptiness then stops the test.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << KV31_TS_FILE;
    std::vector<TsMessage> messages;
    QXmlStreamReader xml(&file);
    QString context;
    while (!xml.atEnd()) {
        // Only start elements matter here; readElementText consumes everything up to the matching
        // end element.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("message"))
            messages.push_back({context, {}, {}, {}});
        else if (xml.name() == QLatin1String("source"))
            messages.back().source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation")) {
            // The attribute must be read before readElementText, because reading the text moves
            // the reader past the start element and its attributes.
            messages.back().type = xml.attributes().value(QLatin1String("type")).toString();
            messages.back().translation = xml.readElementText();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return messages;
}

// Collects `%` followed by a single digit. For example, "%2 of %1" gives {%1, %2}. Because the
// result is a set, a translation may reorder or repeat placeholders and still match.
std::set<QString> Placeholders(const QString& text)
{
    std::set<QString> found;
    for (const QRegularExpressionMatch& m : QRegularExpression(QStringLiteral("%\\d")).globalMatch(text))
        found.insert(m.captured());
    return found;
}

TEST(Translation, EveryMessageIsTranslatedWithItsPlaceholders)
{
    const std::vector<TsMessage> messages = ReadTs();
    ASSERT_FALSE(messages.empty());
    for (const TsMessage& m : messages) {
        const std::string where = (m.context + ": " + m.source).toStdString();
        // A non-empty type marks a translation that is not finished, so it fails here even when
        // some text is present.
        EXPECT_TRUE(m.type.isEmpty()) << where << " is " << m.type.toStdString();
        EXPECT_FALSE(m.translation.trimmed().isEmpty()) << where;
        // Every placeholder in the source must survive into the translation, and the translation
        // may add none of its own.
        EXPECT_EQ(Placeholders(m.source), Placeholders(m.translation)) << where;
    }
}

// Counts Han characters plus the CJK symbols and punctuation block and the halfwidth/fullwidth
// forms block, so a text left with only full-width punctuation still counts as Chinese.
bool IsChinese(QChar c)
{
    const char16_t u = c.unicode();
    return c.script() == QChar::Script_Han || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
}

bool HasChinese(const QString& text)
{
    return std::any_of(text.begin(), text.end(), IsChinese);
}

// The string literals of C++ source that hold Chinese text, escapes decoded; comments,
// character literals and raw strings are skipped.
std::vector<QString> ChineseLiterals(const QString& code)
{
    std::vector<QString> found;
    for (qsizetype i = 0; i < code.size(); ++i) {
        // A line comment jumps to its newline, and the loop's ++i steps past it; with no newline
        // the rest of the file is comment, and the scan ends.
        if (code.mid(i, 2) == QLatin1String("//")) {
            i = code.indexOf(QLatin1Char('\n'), i);
            if (i < 0)
                break;
        } else if (code.mid(i, 2) == QLatin1String("/*")) {
            // On an unclosed block comment, indexOf gives -1, so i becomes 0 and the scan stops.
            // Otherwise i lands on the closing '/', which the loop's ++i then passes.
            i = code.indexOf(QLatin1String("*/"), i + 2) + 1;
            if (i <= 0)
                break;
        } else if (code[i] == QLatin1Char('\'')) {
            // Character literals are skipped; a backslash skips the next character, so an escaped
            // quote does not end the literal early.
            for (++i; i < code.size() && code[i] != QLatin1Char('\''); ++i)
                if (code[i] == QLatin1Char('\\'))
                    ++i;
        } else if (code[i] == QLatin1Char('"')) {
            QString literal;
            for (++i; i < code.size() && code[i] != QLatin1Char('"'); ++i) {
                if (code[i] != QLatin1Char('\\')) {
                    literal += code[i];
                    continue;
                }
                const QChar e = code[++i];
                literal += e == QLatin1Char('n') ? QChar('\n') : e == QLatin1Char('r') ? QChar('\r') : e == QLatin1Char('t') ? QChar('\t') : e;
            }
            if (HasChinese(literal))
                found.push_back(literal);
        }
    }
    return found;
}

// Every Chinese text in the window's and its logic's sources, line by line, has an English
// translation in the built-in translation: a text added without one fails here.
TEST(Translation, EveryChineseTextInTheSourcesIsTranslated)
{
    const std::set<QString> notShown = {QStringLiteral("宋体")}; // a font's name
    // The scan does not know which context a literal belongs to, so a text counts as translated if
    // any context in the file translates it.
    std::set<QString> contexts;
    for (const TsMessage& m : ReadTs())
        contexts.insert(m.context);
    // English is installed for the whole test body, and the assert confirms it took effect before
    // any lookup is made.
    const UiLanguage english(Language::English);
    ASSERT_EQ(CurrentLanguage(), Language::English);

    const QString root = QStringLiteral(KV31_SOURCE_DIR);
    // Each directory is listed without recursion, so only the files directly inside it are
    // scanned.
    QStringList files = {root + "/src/protocol/kv31_protocol.h"};
    for (const char* dir : {"/src/app", "/src/commands", "/src/autodetect", "/src/exchange"})
        for (QDirIterator it(root + dir, {"*.cpp", "*.h"}, QDir::Files); it.hasNext();)
            files << it.next();
    int lines = 0;
    for (const QString& path : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        for (const QString& literal : ChineseLiterals(QString::fromUtf8(file.readAll()))) {
            // Texts are looked up one line at a time. A multi-line literal is therefore split, and
            // a \r is removed so that a \r\n text matches its \n-free entries.
            for (QString line : literal.split(QLatin1Char('\n'))) {
                line.remove(QLatin1Char('\r'));
                if (!HasChinese(line) || notShown.count(line))
                    continue;
                ++lines;
                const QByteArray source = line.toUtf8();
                const bool translated = std::any_of(contexts.begin(), contexts.end(), [&](const QString& context) {
                    // translate returns its source text unchanged when it finds no translation, so
                    // any different result means a translation exists.
                    return QCoreApplication::translate(context.toUtf8().constData(), source.constData()) != line;
                });
                EXPECT_TRUE(translated) << path.toStdString() << ": \"" << source.toStdString() << "\"";
            }
        }
    }
    // This guards against wrong paths: a scan that found nothing would otherwise pass with no
    // checks made.
    EXPECT_GT(lines, 100) << "the scan found the window's texts";
}

// ---- The window in English -------------------------------------------------------------------

// Everything a user can read on a window: captions, entries, field texts, tooltips, titles.
std::vector<std::pair<QString, QString>> ReadableTexts(QWidget& window)
{
    std::vector<std::pair<QString, QString>> texts{{"window title", window.windowTitle()}};
    // Each text is paired with its object's name, so a failure points at the control that shows
    // it.
    auto add = [&](const QObject* o, const QString& text) { texts.emplace_back(o->objectName(), text); };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // Every widget's tooltip is collected, including empty ones, which can never fail the
        // Chinese check.
        add(w, w->toolTip());
        // Only the first matching kind adds its text; check boxes are caught as buttons.
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            add(w, button->text());
        else if (auto* label = qobject_cast<QLabel*>(w))
            add(w, label->text());
        else if (auto* group = qobject_cast<QGroupBox*>(w))
            add(w, group->title());
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            add(w, edit->text());
        else if (auto* pane = qobject_cast<QPlainTextEdit*>(w))
            add(w, pane->toPlainText());
        // Each item's text is joined with its tooltip, so a Chinese tooltip is caught even behind
        // an English item text.
        if (auto* list = qobject_cast<QComboBox*>(w)) {
            add(w, list->currentText());
            for (int i = 0; i < list->count(); ++i)
                add(w, list->itemText(i) + list->itemData(i, Qt::ToolTipRole).toString());
        }
    }
    // Actions are not widgets, so the widget search above never reaches them.
    for (QAction* action : window.findChildren<QAction*>())
        add(action, action->text() + action->toolTip());
    return texts;
}

void ExpectNoChinese(QWidget& window, const char* when)
{
    for (const auto& [name, text] : ReadableTexts(window))
        EXPECT_FALSE(HasChinese(text)) << when << ": " << name.toStdString() << ": " << text.toStdString();
}

class EnglishWindow : public testing::Test {
protected:
    // Members are built in declaration order, so English is installed before the fake window's
    // services exist.
    UiLanguage english{Language::English};
    FakeWindow fake;
};

TEST_F(EnglishWindow, NoChineseTextIsLeftOnTheWindowOrInItsMessages)
{
    auto w = fake.Open();
    ExpectNoChinese(*w, "at start");
    EXPECT_EQ(w->windowTitle(), "KV31-P Test Tool WWW.KV31-MODULE.EXAMPLE");
    // Captions the command groups change, and a reading's error mark.
    w->findChild<QCheckBox*>("AD_OR_MA")->click();
    w->findChild<QCheckBox*>("V_OR_I")->click();
    // Readings set in Chinese must come out in English, as the "Error" check below confirms.
    w->Form().SetText("CH3", "错误");
    w->Form().SetText("MAV", "开路");
    ExpectNoChinese(*w, "after the check boxes");
    EXPECT_EQ(w->findChild<QCheckBox*>("AD_OR_MA")->text(), "V/mA value");
    EXPECT_EQ(w->findChild<QLineEdit*>("CH3")->text(), "Error");

    // Messages from the window, the reply cycle and a command group, and their caption.
    w->findChild<QPushButton*>("Command20")->click(); // port closed
    w->findChild<QPushButton*>("cmdOpenPort")->click();
    w->findChild<QLineEdit*>("Slaveaddr")->setText("x");
    w->findChild<QPushButton*>("Command20")->click(); // station not a number
    w->findChild<QPushButton*>("Command13")->click(); // no channel selected
    ASSERT_EQ(fake.messages.shown.size(), 3u);
    EXPECT_EQ(fake.messages.shown[0].text, "The port is not open!");
    EXPECT_EQ(fake.messages.shown[1].text, "The station address must be a number!");
    // The trailing newline is part of the expected message.
    EXPECT_EQ(fake.messages.shown[2].text, "Select a channel first\n");
    for (const auto& m : fake.messages.shown)
        EXPECT_EQ(m.caption, "KV31-P Test Tool");
}

TEST_F(EnglishWindow, TheNoPortMessageNamesTheRefusedDeviceInEnglish)
{
    // With no ports present and port 1 reported as a non-serial device, the opening check shows
    // one warning, which is built from a fixed line and the English hint for that port.
    fake.sio.present.clear();
    const PortCheck notSerial{PortState::NotSerial, "/dev/null", "", false};
    fake.checkPort = [&](int port) { return port == 1 ? notSerial : PortCheck{}; };
    auto w = fake.Open();
    ASSERT_EQ(fake.messages.shown.size(), 1u);
    EXPECT_EQ(fake.messages.shown[0].text, "No serial port found!\n" + PortHintEn(notSerial));
    EXPECT_EQ(fake.messages.shown[0].caption, "Warning");
}

TEST_F(EnglishWindow, TheSplashIsInEnglish)
{
    SplashServices services;
    // A manual timer never fires on its own, so the splash stays open while its texts are checked.
    services.makeTimer = [] { return std::make_unique<ManualTimer>(); };
    services.version = "1.2.3";
    frmSplash splash(services);
    ExpectNoChinese(splash, "splash");
    // The name and the version are separated by four spaces.
    EXPECT_EQ(splash.findChild<QLabel*>("Label1")->text(), "KV31-P Test Tool    Version 1.2.3");
}

// The room a control gives its text, and what the text needs, in pixels.
std::optional<std::pair<int, int>> NeedAndRoom(QWidget* w)
{
    const QFontMetrics fm = w->fontMetrics();
    const QStyle* style = w->style();
    if (auto* check = qobject_cast<QCheckBox*>(w))
        return std::pair{fm.horizontalAdvance(check->text()) + style->pixelMetric(QStyle::PM_IndicatorWidth)
                             + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing),
                         w->width()};
    if (auto* button = qobject_cast<QPushButton*>(w))
        return std::pair{fm.horizontalAdvance(button->text()) + 6, w->width()};
    if (auto* label = qobject_cast<QLabel*>(w))
        return std::pair{fm.horizontalAdvance(label->text()), w->width()};
    if (auto* group = qobject_cast<QGroupBox*>(w)) // title 6 px in, 2 px padding each side
        return std::pair{fm.horizontalAdvance(group->title()) + 10, w->width()};
    // For a combo box, the need is the widest of the current text and every item, and the room is
    // the style's edit field rather than the whole widget, since the arrow takes part of the
    // width.
    if (auto* list = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.editable = list->isEditable();
        const int room = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list).width();
        int need = fm.horizontalAdvance(list->currentText());
        for (int i = 0; i < list->count(); ++i)
            need = std::max(need, fm.horizontalAdvance(list->itemText(i)));
        return std::pair{need, room};
    }
    return std::nullopt;
}

TEST_F(EnglishWindow, EveryShownTextFitsItsControl)
{
    auto w = fake.Open();
    auto check = [&](const char* when) {
        for (QWidget* control : w->findChildren<QWidget*>()) {
            // Visibility is judged against the window, so controls hidden inside it are skipped
            // even though the window itself is never shown on screen.
            if (!control->isVisibleTo(w.get()))
                continue;
            if (const auto sizes = NeedAndRoom(control)) {
                EXPECT_LE(sizes->first, sizes->second) << when << ": " << control->objectName().toStdString();
            }
        }
    };
    // Three states are checked: as opened, with both boxes clicked, and with only AD_OR_MA clicked
    // back, so every caption the boxes switch between is measured.
    check("at start");
    w->findChild<QCheckBox*>("AD_OR_MA")->click();
    w->findChild<QCheckBox*>("V_OR_I")->click();
    check("checked");
    w->findChild<QCheckBox*>("AD_OR_MA")->click();
    check("unchecked again");
}

// ---- Qt's own dialogs in the window's language ------------------------------------------------

bool QtChineseInstalled()
{
    // Chinese cases are skipped unless Qt's Chinese catalogue file is present in Qt's translations
    // directory.
    return QFile::exists(QtTranslationsDir() + "/qtbase_zh_CN.qm");
}

struct ButtonCase {
    const char* name;
    Language language;
    QMessageBox::StandardButton button;
    // The expected button text, including the & that marks the keyboard shortcut.
    const char* text;
};
void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.name;
}
class StandardButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P(StandardButtons, SpeakTheWindowsLanguage)
{
    if (GetParam().language == zh && !QtChineseInstalled())
        GTEST_SKIP() << "Qt's Chinese translation (qt6-translations-l10n) is not installed";
    std::ostringstream warn;
    // Loads Qt's catalogue from its real directory, where no warning is expected.
    const UiLanguage language(GetParam().language, QtTranslationsDir(), warn);
    EXPECT_EQ(warn.str(), "");
    // The box carries all four standard buttons, so each case can look up its own.
    QMessageBox box(QMessageBox::Warning, "t", "x", QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    ASSERT_NE(box.button(GetParam().button), nullptr);
    EXPECT_EQ(box.button(GetParam().button)->text().toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Buttons, StandardButtons,
                         testing::Values(ButtonCase{"ChineseOk", zh, QMessageBox::Ok, "确定"},
                                         ButtonCase{"ChineseYes", zh, QMessageBox::Yes, "是(&Y)"},
                                         ButtonCase{"ChineseNo", zh, QMessageBox::No, "否(&N)"},
                                         ButtonCase{"ChineseCancel", zh, QMessageBox::Cancel, "取消"},
                                         ButtonCase{"EnglishOk", en, QMessageBox::Ok, "OK"},
                                         ButtonCase{"EnglishYes", en, QMessageBox::Yes, "&Yes"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The save dialog in Chinese, and its question before it writes over a file.
TEST(QtDialogs, TheChineseSaveDialogAndItsOverwriteQuestionSpeakChinese)
{
    if (!QtChineseInstalled())
        GTEST_SKIP() << "Qt's Chinese translation (qt6-translations-l10n) is not installed";
    const UiLanguage chinese(Language::Chinese);
    QTemporaryDir dir;
    const QString existing = dir.filePath("traffic.txt");
    // An empty file under the chosen name makes the save below ask before writing over it.
    QFile(existing).open(QIODevice::WriteOnly);
    NameOnlyIconProvider icons;
    QFileDialog dialog;
    // Qt's own widget dialog is forced, so its buttons and labels exist as child widgets to find.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    SetUpSaveTextDialog(dialog, icons, existing.toStdString());
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Save)->text().toStdString(), "保存(&S)");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
    EXPECT_EQ(dialog.findChild<QLabel*>("fileNameLabel")->text().toStdString(), "文件名称(&N)：");
    EXPECT_EQ(dialog.findChild<QLabel*>("lookInLabel")->text().toStdString(), "查找范围：");
    // The type column of the list: a folder's kind from Qt's catalogue.
    EXPECT_EQ(icons.type(QFileInfo(dir.path())).toStdString(), "文件夹");

    // Saving over the file asks first; the question is answered No once it is on screen.
    std::string question, yes, no;
    // The Save click opens the overwrite question modally, and the click does not return until
    // that question is answered. This zero-interval timer keeps firing inside the question's event
    // loop until it finds the box, records its texts and answers No.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire before the question is on screen; it then returns and tries again on
        // the next tick.
        if (!box)
            return;
        // Stopped before clicking, so the answer is given only once.
        answer.stop();
        question = box->text().toStdString();
        yes = box->button(QMessageBox::Yes)->text().toStdString();
        no = box->button(QMessageBox::No)->text().toStdString();
        box->button(QMessageBox::No)->click();
    });
    // open() does not block the test, unlike exec(), so the test can go on to click Save.
    dialog.open();
    answer.start(0);
    buttons->button(QDialogButtonBox::Save)->click();
    EXPECT_EQ(question, "traffic.txt 已存在。\n您想要替换它吗？");
    EXPECT_EQ(yes, "是(&Y)");
    EXPECT_EQ(no, "否(&N)");
    EXPECT_TRUE(dialog.isVisible()) << "No keeps the dialog open";
}

TEST(QtDialogs, WithoutQtsChineseTranslationTheWindowSaysSoAndGoesOn)
{
    QTemporaryDir empty;
    std::ostringstream warn;
    // An empty directory has no catalogue to load, yet Chinese is still chosen for the window's
    // own texts.
    const UiLanguage chinese(Language::Chinese, empty.path(), warn);
    EXPECT_EQ(CurrentLanguage(), Language::Chinese);
    EXPECT_EQ(warn.str(), "warning: Qt's Chinese translation is missing from " + empty.path().toStdString()
                              + " (Debian: qt6-translations-l10n); standard dialogs stay in English\n");
    QMessageBox box(QMessageBox::Warning, "t", "x", QMessageBox::Ok);
    // Without Qt's catalogue, the standard buttons keep their English text.
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().toStdString(), "OK");
}

// ---- High-resolution screens -----------------------------------------------------------------

TEST(HighResolution, TheSplashPictureIsDrawnAtTheScreensResolution)
{
    // At a scale of 2.0 the picture has 1600 by 1282 device pixels, which is 800 by 641 at its
    // device pixel ratio.
    const QImage picture = ProductPicture(2.0);
    EXPECT_EQ(picture.size(), QSize(1600, 1282));
    EXPECT_EQ(picture.devicePixelRatio(), 2.0);
    // A doubled bitmap repeats every pixel in 2x2 blocks; a drawing has edges inside them.
    int blocksWithDetail = 0;
    // Steps over aligned 2x2 blocks; the +1 bounds leave out a last odd row or column.
    for (int y = 0; y + 1 < picture.height(); y += 2)
        for (int x = 0; x + 1 < picture.width(); x += 2) {
            const QRgb p = picture.pixel(x, y);
            if (picture.pixel(x + 1, y) != p || picture.pixel(x, y + 1) != p || picture.pixel(x + 1, y + 1) != p)
                ++blocksWithDetail;
        }
    EXPECT_GT(blocksWithDetail, 1000);
}

TEST(HighResolution, TheWindowIconAtTwiceTheScaleIsTheIconRenderedAtThatSize)
{
    FakeWindow fake;
    auto w = fake.Open();
    // A 16 by 16 icon at ratio 2.0 asks for 32 by 32 device pixels.
    const QPixmap pixmap = w->windowIcon().pixmap(QSize(16, 16), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    // Both images are converted to the same format, so the comparison is made pixel by pixel,
    // against the 32 px resource.
    const QImage rendered = QImage(":/icons/32/kv31tool.png").convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), rendered) << "not the 16 px icon enlarged";
}

} // namespace
