/*
 * Tests the CRC-16/MODBUS routines against known frames and against a bit-by-bit reference, and
 * checks how CheckCRC treats lengths and damaged frames. It also checks converting bytes to and
 * from hex text, splitting text, parsing whole and decimal numbers, cutting text to an excerpt,
 * formatting numbers, and waiting in timed slices. Each helper is tested alone with fixed cases,
 * and the CRC tests also use seeded random data so that runs repeat.
 */
#include "clock.h"
#include "codec.h"
#include "frame_bytes.h"
#include "numbers.h"
#include "text.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct CrcCase {
    const char* name;
    const char* frame;
    // The CRC's low byte comes first, the order in which it follows the frame on the line (see
    // "... 04 02" in CheckCrc).
    std::uint8_t crcL, crcH;
};

class CrcTest : public testing::TestWithParam<CrcCase> {};

TEST_P(CrcTest, MatchesKnownFrames)
{
    const Bytes data = H(GetParam().frame);
    std::uint8_t lo = 0, hi = 0;
    GetCRC(data, static_cast<std::int16_t>(data.size()), lo, hi);
    EXPECT_EQ(lo, GetParam().crcL);
    EXPECT_EQ(hi, GetParam().crcH);
}

INSTANTIATE_TEST_SUITE_P(Frames, CrcTest,
                         testing::Values(CrcCase{"ChannelValue", "01 03 00 28 00 01", 0x04, 0x02},
                                         CrcCase{"TenRegisters", "01 03 00 00 00 0A", 0xC5, 0xCD},
                                         CrcCase{"Probe", "00 03 00 00 00 05", 0x84, 0x18},
                                         CrcCase{"StationAddress", "01 03 00 1E 00 01", 0xE4, 0x0C}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Crc, CoversOnlyTheFirstNumsBytes)
{
    const Bytes data = H("01 03 00 28 00 01 77 77");
    std::uint8_t lo = 0, hi = 0;
    GetCRC(data, 6, lo, hi);
    EXPECT_EQ(lo, 0x04);
    EXPECT_EQ(hi, 0x02);
    // A count of 0 or less covers no bytes, which leaves the starting value 0xFFFF.
    GetCRC(data, 0, lo, hi);
    EXPECT_EQ(lo, 0xFF);
    EXPECT_EQ(hi, 0xFF);
    GetCRC(data, -4, lo, hi);
    EXPECT_EQ(lo, 0xFF);
    EXPECT_EQ(hi, 0xFF);
}

// The bit-by-bit definition of CRC-16/MODBUS, to check the table-driven routine against.
std::uint16_t BitwiseCrc(const Bytes& data)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        // When the low bit is set, 0xA001, the reflected form of the 0x8005 polynomial, is applied
        // after the shift; otherwise only the shift happens.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

TEST(Crc, CoversEveryByteOfALongBufferWhileTheWindowsCountStopsAt32767)
{
    std::mt19937 rng(7);
    Bytes data(40000);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    // Crc16 takes a size_t length, so all 40000 bytes are covered.
    EXPECT_EQ(Crc16(data.data(), data.size()), BitwiseCrc(data));
    EXPECT_EQ(Crc16(data.data(), 0), 0xFFFF);

    // The window's count is a 16-bit one: its CRC is that of the first 32767 bytes.
    std::uint8_t lo = 0, hi = 0;
    // 32767 is the largest count an int16 can hold.
    GetCRC(data, 32767, lo, hi);
    const std::uint16_t first = BitwiseCrc(Bytes(data.begin(), data.begin() + 32767));
    EXPECT_EQ(lo, first & 0xFFu);
    EXPECT_EQ(hi, first >> 8);
}

TEST(CheckCrc, AcceptsGoodFramesOnly)
{
    Bytes frame = H("01 03 00 28 00 01 04 02");
    EXPECT_TRUE(CheckCRC(frame, 8));
    // A count of 2 leaves no frame body in front of the CRC.
    EXPECT_FALSE(CheckCRC(frame, 2));
    EXPECT_FALSE(CheckCRC(frame, 9)) << "a length beyond the data must not read past it";
    frame[7] = 0x03;
    EXPECT_FALSE(CheckCRC(frame, 8));
    // Two bytes can never be a frame, even when they happen to be a CRC of nothing.
    EXPECT_FALSE(CheckCRC(H("FF FF"), 2));
}

TEST(CheckCrc, RandomFramesPassAndEverySingleBitFlipFails)
{
    std::mt19937 rng(20261213);
    for (int round = 0; round < 200; ++round) {
        // Frames of 1 to 60 bytes. The seed is fixed, so every run checks the same frames.
        Bytes frame(1 + rng() % 60);
        for (auto& b : frame)
            b = static_cast<std::uint8_t>(rng());
        std::uint8_t lo = 0, hi = 0;
        GetCRC(frame, static_cast<std::int16_t>(frame.size()), lo, hi);
        // Low byte first, then high, as CheckCRC expects.
        frame.push_back(lo);
        frame.push_back(hi);
        const auto n = static_cast<std::int16_t>(frame.size());
        ASSERT_TRUE(CheckCRC(frame, n));
        for (std::size_t i = 0; i < frame.size(); ++i)
            for (int bit = 0; bit < 8; ++bit) {
                Bytes flipped = frame;
                flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
                // CRC-16 catches every single-bit error, so each of these flips must be rejected.
                ASSERT_FALSE(CheckCRC(flipped, n)) << "byte " << i << " bit " << bit;
            }
    }
}

TEST(HexString, FormatsTwoDigitsWithSingleSpaces)
{
    EXPECT_EQ(GetHEXString({0x00}), "00");
    EXPECT_EQ(GetHEXString({0xFF, 0x0A}), "FF 0A");
    EXPECT_EQ(GetHEXString(H("01 03 02 00 7B F8 67")), "01 03 02 00 7B F8 67");
    EXPECT_EQ(GetHEXString({}), "");
}

struct ParseCase {
    const char* name;
    const char* text;
    const char* delimiter;
    std::optional<Bytes> bytes;
};

class HexParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(HexParseTest, ReadsOrRejectsWhole)
{
    // Any bad piece rejects the whole text, giving nullopt rather than a partial result.
    EXPECT_EQ(GetByteArrForHexString(GetParam().text, GetParam().delimiter), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HexParseTest,
    testing::Values(ParseCase{"TrimmedMixedCase", "  01 0a FF  ", " ", Bytes{0x01, 0x0A, 0xFF}},
                    ParseCase{"SingleDigits", "1 2", " ", Bytes{0x01, 0x02}},
                    ParseCase{"LeadingZeros", "0001F", " ", Bytes{0x1F}},
                    ParseCase{"CommaDelimiter", "01,02", ",", Bytes{0x01, 0x02}},
                    ParseCase{"EmptyPiece", "01  02", " ", std::nullopt}, ParseCase{"Above255", "100", " ", std::nullopt},
                    ParseCase{"Empty", "", " ", std::nullopt}, ParseCase{"OnlySpaces", "   ", " ", std::nullopt},
                    ParseCase{"NotHex", "0G", " ", std::nullopt}, ParseCase{"Sign", "01 -2", " ", std::nullopt},
                    ParseCase{"Tab", "\t01", " ", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Split, KeepsEveryPieceEmptyOnesIncludedSoAListsParserSeesThem)
{
    struct C {
        const char* text;
        const char* separator;
        std::vector<std::string_view> pieces;
    };
    // Empty text gives no pieces. An empty separator leaves the text whole, and "::" works as a
    // separator of more than one character.
    const C cases[] = {
        {"9600,19200", ",", {"9600", "19200"}},
        {"9600,,x", ",", {"9600", "", "x"}},
        {",9600", ",", {"", "9600"}},
        {"9600,", ",", {"9600", ""}},
        {",", ",", {"", ""}},
        {"9600", ",", {"9600"}},
        {"", ",", {}},
        {"01  02", " ", {"01", "", "02"}},
        {"a::b", "::", {"a", "b"}},
        {"0A0B", "", {"0A0B"}},
    };
    for (const C& c : cases)
        EXPECT_EQ(Split(c.text, c.separator), c.pieces) << '"' << c.text << "\" at \"" << c.separator << '"';
}

TEST(HexDigits, UpperCaseWithLeadingZerosCutToTheirCount)
{
    EXPECT_EQ(HexDigits(0x2B, 2), "2B");
    EXPECT_EQ(HexDigits(0x0A, 2), "0A");
    EXPECT_EQ(HexDigits(1, 4), "0001");
    EXPECT_EQ(HexDigits(0xBEEF, 4), "BEEF");
    // Only the lowest digits are kept when the value needs more than the count.
    EXPECT_EQ(HexDigits(0x1FF, 2), "FF") << "the lowest digits";
    EXPECT_EQ(HexDigits(7, 0), "");
}

TEST(Excerpt, ShortTextWholeLongTextCutBeforeACharacterWithDots)
{
    EXPECT_EQ(Excerpt("output1", 7), "output1");
    EXPECT_EQ(Excerpt("output12", 7), "output1...");
    std::string forty(40, 'x');
    forty += "...";
    // 100000 bytes are cut to the default 40, plus the dots.
    EXPECT_EQ(Excerpt(std::string(100000, 'x')), forty) << "40 bytes unless told";
    // "\xC3\xA9" is one character (e acute): a cut inside it goes before it.
    EXPECT_EQ(Excerpt("ab\xC3\xA9\xC3\xA9", 3), "ab...");
    EXPECT_EQ(Excerpt("ab\xC3\xA9\xC3\xA9", 4), "ab\xC3\xA9...");
    // Five bytes fall inside the second 3-byte character, so the cut moves back to 3.
    EXPECT_EQ(Excerpt("\xE4\xB8\xAD\xE6\x96\x87", 5), "\xE4\xB8\xAD...");
    EXPECT_EQ(Excerpt("", 0), "");
}

TEST(ParseWhole, DigitsWithAnOptionalMinusInTheirRangeOnly)
{
    struct C {
        const char* text;
        long long min, max;
        int base;
        std::optional<long long> value;
    };
    // Both range ends are inclusive. A plus sign, spaces, a prefix or trailing letters are all
    // rejected, and so is a number too big for long long.
    const C cases[] = {
        {"010", 0, 100, 10, 10},          {"-5", -10, 10, 10, -5},       {"100", 1, 100, 10, 100},
        {"101", 1, 100, 10, std::nullopt}, {"0", 1, 100, 10, std::nullopt}, {"", 0, 9, 10, std::nullopt},
        {"+5", 0, 9, 10, std::nullopt},   {" 5", 0, 9, 10, std::nullopt}, {"5 ", 0, 9, 10, std::nullopt},
        {"0x10", 0, 99, 10, std::nullopt}, {"5a", 0, 99, 10, std::nullopt}, {"-", -9, 9, 10, std::nullopt},
        {"5AA5", 0, 0xFFFF, 16, 0x5AA5},  {"10000", 0, 0xFFFF, 16, std::nullopt},
        {"99999999999999999999", 0, 1, 10, std::nullopt},
    };
    for (const C& c : cases)
        EXPECT_EQ(ParseWhole(c.text, c.min, c.max, c.base), c.value) << '"' << c.text << '"';
}

TEST(WaitInSlices, SlicesUpToTheDeadlineAndStopsWhenASliceSaysSo)
{
    std::int64_t now = 1000;
    const auto clock = [&] { return now; };
    std::vector<int> slices;
    const auto waitAll = [&](int ms) {
        slices.push_back(ms);
        now += ms;
        return false;
    };
    EXPECT_FALSE(WaitInSlices(1120, 50, waitAll, clock));
    // From 1000 with a deadline of 1120: 50 and 50, then only the 20 ms still left.
    EXPECT_EQ(slices, (std::vector<int>{50, 50, 20}));

    slices.clear();
    EXPECT_FALSE(WaitInSlices(now - 5, 50, waitAll, clock));
    EXPECT_EQ(slices, (std::vector<int>{0})) << "a deadline already past still gets a last look";

    slices.clear();
    // A slice that returns true ends the wait at once, and the whole wait returns true.
    EXPECT_TRUE(WaitInSlices(now + 200, 50, [&](int ms) {
        slices.push_back(ms);
        now += 10; // the event comes early in the second slice
        return slices.size() == 2;
    }, clock));
    EXPECT_EQ(slices, (std::vector<int>{50, 50}));
}

TEST(NumberList, ReadsTheRatesAndRejectsBadPieces)
{
    const auto rates = initArr_Long("300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200");
    ASSERT_TRUE(rates);
    EXPECT_EQ(*rates, (std::vector<std::int32_t>{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}));
    // Halves round to the even neighbour: 2.5 becomes 2, 3.5 becomes 4 and -0.5 becomes 0. Spaces
    // around a piece are allowed.
    EXPECT_EQ(*initArr_Long(" 1 , 2.5,3.5,-0.5"), (std::vector<std::int32_t>{1, 2, 4, 0}));
    for (const char* empty : {"1,,2", "1,", ",1", ","})
        EXPECT_FALSE(initArr_Long(empty)) << empty;
    EXPECT_FALSE(initArr_Long("1,x"));
    EXPECT_FALSE(initArr_Long(""));
    // 9999999999 does not fit in an int32.
    EXPECT_FALSE(initArr_Long("9999999999"));
}

TEST(SignedWord, ReadsTwosComplement)
{
    // The first argument is the high byte.
    EXPECT_EQ(SignedWord(0xFF, 0xFE), -2);
    EXPECT_EQ(SignedWord(0x7F, 0xFF), 32767);
    EXPECT_EQ(SignedWord(0x80, 0x00), -32768);
    EXPECT_EQ(SignedWord(0x00, 0x00), 0);
}

TEST(Numbers, TwoDigitHexIsTheRoundedLowByte)
{
    // 300 is 0x12C, so only 2C is kept. Halves round to even, as in initArr_Long.
    const std::pair<double, const char*> cases[] = {{1, "01"},   {10, "0A"},  {300, "2C"}, {-1, "FF"},
                                                    {256, "00"}, {255, "FF"}, {2.5, "02"}, {3.5, "04"}};
    for (const auto& [value, hex] : cases)
        EXPECT_EQ(TwoDigitHex(value), std::string(hex)) << value;
}

TEST(Numbers, ParseDecimalAcceptsSignedDecimalsOnly)
{
    EXPECT_EQ(ParseDecimal(" 12.5 "), 12.5);
    EXPECT_EQ(ParseDecimal("-3"), -3.0);
    EXPECT_EQ(ParseDecimal("+.5"), 0.5);
    EXPECT_EQ(ParseDecimal("7."), 7.0);
    // Only plain signed decimals pass: no exponent, hex, grouping, or inf and nan.
    for (const char* bad : {"", " ", "-", ".", "0x10", "1e3", "1,000", "12abc", "1.2.3", "--1", "inf", "nan"})
        EXPECT_FALSE(ParseDecimal(bad)) << bad;
}

TEST(Numbers, TenthsAndFixedTexts)
{
    EXPECT_EQ(TenthsText(235), "23.5");
    // A zero tenth is dropped, so 250 gives "25" rather than "25.0".
    EXPECT_EQ(TenthsText(250), "25");
    EXPECT_EQ(TenthsText(-1), "-0.1");
    EXPECT_EQ(TenthsText(-120), "-12");
    EXPECT_EQ(TenthsText(32767), "3276.7");
    EXPECT_EQ(TenthsText(-32768), "-3276.8");
    EXPECT_EQ(TenthsText(0), "0");
    EXPECT_EQ(FixedText(10, 4), "10.0000");
    EXPECT_EQ(FixedText(0.00004, 4), "0.0000");
    // A value that rounds to zero loses its minus sign.
    EXPECT_EQ(FixedText(-0.00001, 4), "0.0000");
    EXPECT_EQ(FixedText(-5, 3), "-5.000");
}

} // namespace
