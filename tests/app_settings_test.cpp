// Settings edited by hand: the web address and the module keys.
#include "app_settings.h"
#include "memory_settings.h"

#include <gtest/gtest.h>

#include <sstream>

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

TEST(WebAddressSetting, AnUnusableValueFallsBackToTheDefaultAndSaysSo)
{
    MemorySettingsStore settings;
    std::ostringstream warn;
    EXPECT_EQ(WebAddressFromSettings(settings, warn).shown, kv31::kDefaultWebAddress);
    EXPECT_TRUE(warn.str().empty());
    settings.values["Maker/WebAddress"] = "<img src=\"/dev/zero\">";
    EXPECT_EQ(WebAddressFromSettings(settings, warn).shown, kv31::kDefaultWebAddress);
    EXPECT_NE(warn.str().find("Maker/WebAddress"), std::string::npos);
    settings.values["Maker/WebAddress"] = "https://maker.example/kv31";
    EXPECT_EQ(WebAddressFromSettings(settings, warn).url, "https://maker.example/kv31");
}

TEST(KeySetting, DecimalOrHexOnlyNeverOctal)
{
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"23130", 0x5A5A}, {"0x5AA5", 0x5AA5}, {" 0XA55A ", 0xA55A}, {"0120532", std::nullopt}, {"0777", 777},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"0x", std::nullopt}, {"12abc", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseKeySetting(text), expected) << text;
}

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
