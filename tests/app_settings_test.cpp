// Settings edited by hand: the web address and the module keys.
#include "app_settings.h"
#include "ini_settings.h"
#include "memory_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>

#include <sstream>
#include <unistd.h>

namespace {

struct AddressCase {
    const char* name;
    const char* text;
    const char* url; // nullptr: refused
};

class WebAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(WebAddressTest, OnlyHttpAddressesAndHostNamesAreAccepted)
{
    const std::optional<WebAddress> address = ParseWebAddress(GetParam().text);
    if (!GetParam().url) {
        // GoogleTest streams this message only when the expectation fails, so the optional is
        // dereferenced only when it unexpectedly holds an address.
        EXPECT_FALSE(address) << address->url;
        return;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WebAddressTest,
    testing::Values(AddressCase{"BareHostGetsHttps", "www.kv31-module.example", "https://www.kv31-module.example"},
                    AddressCase{"Https", "https://example.com/kv31?x=1#a", "https://example.com/kv31?x=1#a"},
                    AddressCase{"HttpWithPort", " HTTP://example.com:8080/ ", "http://example.com:8080/"},
                    AddressCase{"Markup", "<img src=\"/dev/zero\">", nullptr},
                    AddressCase{"NestedTables", "<table><tr><td><table><tr><td>x", nullptr},
                    AddressCase{"FileScheme", "file:///etc/passwd", nullptr},
                    AddressCase{"JavascriptScheme", "javascript:alert(1)", nullptr},
                    AddressCase{"OtherScheme", "ftp://example.com", nullptr},
                    AddressCase{"QuoteInPath", "https://example.com/a\"b", nullptr},
                    AddressCase{"Space", "https://exa mple.com", nullptr},
                    AddressCase{"BareWord", "localhost", nullptr},
                    AddressCase{"Empty", "  ", nullptr},
                    AddressCase{"TooLong", "https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr}),
    [](const testing::TestParamInfo<AddressCase>& p) { return p.param.name; });

// An empty store gives the default silently. An unusable value gives the default and a warning
// that names the key. A usable value is taken as given.
TEST(WebAddressSetting, AnUnusableValueFallsBackToTheDefaultAndSaysSo)
{
    MemorySettingsStore settings;
    std::ostringstream warn;
    EXPECT_EQ(WebAddressFromSettings(settings, warn).shown, kv31::kDefaultWebAddress);
    // Nothing was stored yet, so falling back to the default must not count as a problem worth a
    // warning.
    EXPECT_TRUE(warn.str().empty());
    settings.values["Maker/WebAddress"] = "<img src=\"/dev/zero\">";
    EXPECT_EQ(WebAddressFromSettings(settings, warn).shown, kv31::kDefaultWebAddress);
    EXPECT_NE(warn.str().find("Maker/WebAddress"), std::string::npos);
    settings.values["Maker/WebAddress"] = "https://maker.example/kv31";
    EXPECT_EQ(WebAddressFromSettings(settings, warn).url, "https://maker.example/kv31");
}

// A leading zero does not switch to octal. "0777" is read as decimal 777, and "0120532" is read as
// decimal 120532, which is above 65535 and so refused. "23130" is 0x5A5A, and "65536" is one past
// the largest 16-bit value.
TEST(KeySetting, DecimalOrHexOnlyNeverOctal)
{
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"23130", 0x5A5A}, {"0x5AA5", 0x5AA5}, {" 0XA55A ", 0xA55A}, {"0120532", std::nullopt}, {"0777", 777},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"0x", std::nullopt}, {"12abc", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseKeySetting(text), expected) << text;
}

// Each key falls back on its own: the refused ResetKey takes its default and is named in the
// warning, while the valid RestartKey is used and left out of it.
TEST(KeySetting, AnUnusableKeyFallsBackToItsDefaultWithAWarning)
{
    MemorySettingsStore settings;
    settings.values["Module/ResetKey"] = "0120532";
    settings.values["Module/RestartKey"] = "0x1234";
    std::ostringstream warn;
    const kv31::ModuleKeys keys = KeysFromSettings(settings, warn);
    EXPECT_EQ(keys.reset, kv31::kResetKey);
    EXPECT_EQ(keys.restart, 0x1234);
    EXPECT_NE(warn.str().find("Module/ResetKey"), std::string::npos);
    EXPECT_EQ(warn.str().find("RestartKey"), std::string::npos);
}

} // namespace

// ---- The settings file read without Qt (kv31ctl) -----------------------------------------------

// What QSettings writes, the reader reads as QSettings reads it: groups, keys outside any group,
// keys and groups that need escaping, values it quotes or escapes, a list, text that begins with @.
TEST(SettingsFileReader, ReadsWhatQSettingsWrites)
{
    // The process id keeps concurrent test runs from sharing one directory.
    const QString dir = QDir::tempPath() + "/kv31-settings-" + QString::number(::getpid());
    QDir().mkpath(dir);
    const QString path = dir + "/kv31tool.conf";
    // Removing a leftover file from an earlier run keeps stale keys out of the comparison.
    QFile::remove(path);
    // The values cover characters QSettings must quote or escape: semicolons, commas, quotes,
    // backslashes, control characters, non-ASCII text, a leading @, an '=', an empty value and a
    // list. The keys include spaces, non-ASCII groups and a key outside any group.
    const std::vector<std::pair<QString, QVariant>> written = {
        {"Module/RestartKey", "0x5AA5"},
        {"Module/ResetKey", "42330"},
        {"Window/Language", "zh"},
        {"Window/LogFile", "/home/a b/traffic; 1.log"},
        {"Maker/WebAddress", "  https://example.com/a,b?c=d  "},
        {"Config/ComPort", "3"},
        {"Odd/Quotes", "say \"hi\" \\ back\\slash"},
        {"Odd/Controls", "tab\there\nline\rend\x01"},
        {"Odd/Unicode", QString::fromUtf8("模块 №5 ✓")},
        {"Odd/At", "@Variant(not one)"},
        {"Odd/Equals", "a=b"},
        {"Odd/Empty", ""},
        {"Odd/List", QStringList{"1", "2"}},
        {"Top", "outside any group"},
        {"Group With Space/Key With Space", "x"},
        {QString::fromUtf8("Grüße/schlüssel"), "y"},
    };
    {
        // The inner scope ends this QSettings object, whose destructor writes the file before it
        // is read back below.
        QSettings settings(path, QSettings::IniFormat);
        for (const auto& [key, value] : written)
            settings.setValue(key, value);
    }
    // The expected value is what QSettings itself reads back, not what was written, so the reader
    // is held to Qt's reading even where it converts a value, as with the list.
    const QSettings back(path, QSettings::IniFormat);
    const IniSettingsReader reader(path.toStdString());
    for (const auto& [key, value] : written) {
        const std::string k = key.toStdString();
        // The group is everything before the last slash, and the key is the rest.
        const auto slash = k.rfind('/');
        // A key outside any group is read with an empty group.
        const std::optional<std::string> got = slash == std::string::npos ? reader.Read("", k) : reader.Read(k.substr(0, slash), k.substr(slash + 1));
        ASSERT_TRUE(got.has_value()) << k;
        EXPECT_EQ(*got, back.value(key).toString().toStdString()) << k;
    }
    // The keys as kv31ctl reads them.
    std::ostringstream warn;
    // KeysFromSettings accepts the file reader as well as the in-memory store, which is how
    // kv31ctl gets its keys without Qt.
    const kv31::ModuleKeys keys = KeysFromSettings(reader, warn);
    EXPECT_EQ(keys.restart, 0x5AA5);
    EXPECT_EQ(keys.reset, 42330);
    // Both stored keys are valid ("0x5AA5" in hex, 42330 in decimal), so no warning may appear.
    EXPECT_EQ(warn.str(), "");
    QDir(dir).removeRecursively();
}

// The reader finds the file QSettings keeps for the same application name.
TEST(SettingsFileReader, FindsTheFileQSettingsKeeps)
{
    // Both the environment variable and Qt's own path point at the same temporary directory, so
    // the reader's lookup and Qt's are compared under one configuration root.
    const QString config = QDir::tempPath() + "/kv31-xdg-" + QString::number(::getpid());
    ::setenv("XDG_CONFIG_HOME", config.toUtf8().constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    const QSettings settings("kv31tool", "kv31tool");
    EXPECT_EQ(IniSettingsReader::PathFor("kv31tool"), settings.fileName().toStdString());
}

// Files edited by hand (on Windows the only way the file is made): the reader finds what
// QSettings finds in them.
TEST(SettingsFileReader, ReadsHandEditedFilesAsQSettingsDoes)
{
    const QString dir = QDir::tempPath() + "/kv31-handmade-" + QString::number(::getpid());
    QDir().mkpath(dir);
    // Each file is one hand-editing quirk; the reader must agree with Qt on it, whatever Qt
    // decides.
    const std::vector<std::string> files = {
        "\xEF\xBB\xBF[Module]\nRestartKey=0x1234\n",                   // saved with a byte-order mark
        "[Module]\r\nRestartKey = 0x1234\r\nResetKey=  4660  \r\n",     // Windows line ends, blanks
        "[Module]\rRestartKey=0x1234\r",                                // carriage returns alone
        "[ Module ]\nRestartKey=0x1234\n",                              // blanks inside the brackets
        "[general]\nTop=1\n[Module]\n#RestartKey=1\nRestartKey=2\n",    // a key named #RestartKey
        "; a comment\n[Module]\nRestartKey=\"0x12\" 34\nResetKey=a \"b\" c ; a trailing comment\n",
        "[Module]\nRestartKey=\"  spaced  \"\nResetKey=1,2\n",
    };
    // "#RestartKey" and "Top" check that a '#' line is treated as a key rather than a comment, and
    // how a key under [general] is placed.
    const std::vector<std::string> keys = {"Module/RestartKey", "Module/ResetKey", "Module/#RestartKey", "Top"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const QString path = dir + QString("/hand%1.conf").arg(i);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is opened without the text flag, so the bytes, including the byte-order mark
        // and bare carriage returns, reach the disk unchanged.
        file.write(files[i].data(), static_cast<qint64>(files[i].size()));
        file.close();
        const QSettings qt(path, QSettings::IniFormat);
        const IniSettingsReader reader(path.toStdString());
        for (const std::string& key : keys) {
            const auto slash = key.rfind('/');
            const std::optional<std::string> got = slash == std::string::npos ? reader.Read("", key) : reader.Read(key.substr(0, slash), key.substr(slash + 1));
            const QString qkey = QString::fromStdString(key);
            // Presence must match in both directions: the reader may neither miss a key Qt finds
            // nor find one Qt does not.
            EXPECT_EQ(got.has_value(), qt.contains(qkey)) << "file " << i << ", " << key;
            if (got && qt.contains(qkey)) {
                EXPECT_EQ(*got, qt.value(qkey).toString().toStdString()) << "file " << i << ", " << key;
            }
        }
    }
    QDir(dir).removeRecursively();
}

// The line scanner both INI readers share: kv31ctl's files end lines at line feeds and know '#'
// comments; the settings file also ends them at carriage returns and knows only ';'.
TEST(IniLines, HeadingsPairsAndOtherTextWithTheirLineNumbers)
{
    // Each line is rendered as "number kind [name] [value]", so one string comparison checks the
    // kind, the trimmed parts and the line number together.
    const auto scan = [](std::string_view text, std::string_view ends, std::string_view comments) {
        std::vector<std::string> seen;
        ForEachIniLine(text, ends, comments, [&](const IniLine& line) {
            const char* kind = line.kind == IniLine::Heading ? "heading" : line.kind == IniLine::Pair ? "pair" : "other";
            seen.push_back(std::to_string(line.number) + " " + kind + " [" + std::string(line.name) + "] [" + std::string(line.value) + "]");
        });
        return seen;
    };
    const std::string text = "  a = 1 \r\n# c\r\n\r\n[ s ]\r\nb=\"2\"=3\r\n; d\r\nno pair\n[open";
    // With only line feeds ending lines, the trailing carriage return is trimmed away as a blank.
    // Both '#' and ';' lines are skipped, the pair splits at its first '=', and an unclosed
    // "[open" still counts as a heading. Eight lines give numbers 1 to 8.
    EXPECT_EQ(scan(text, "\n", "#;"), (std::vector<std::string>{"1 pair [a] [1]", "4 heading [s] []", "5 pair [b] [\"2\"=3]",
                                                                "7 other [no pair] []", "8 heading [open] []"}));
    EXPECT_EQ(scan(text, "\r\n", ";"), (std::vector<std::string>{"1 pair [a] [1]", "3 other [# c] []", "7 heading [s] []",
                                                                 "9 pair [b] [\"2\"=3]", "13 other [no pair] []", "14 heading [open] []"}));
}
