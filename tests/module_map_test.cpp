// The module map against the simulated module and kv31ctl's names: both read their rules from
// the map, so what one takes the other takes; and the module's answers to odd frames.
#include "serial_transport.h"
#include "module.h"
#include "module_map.h"
#include "parameters.h"
#include "request.h"
#include "rtu.h"
#include "value_labels.h"
#include "value_text.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using namespace kv31;

// Each test gets its own fixture, so the module starts from a default ModuleConfig every time.
// Within one test the stored values carry from one write to the next.
class ModuleAt0 : public testing::Test {
protected:
    // The callable always returns 0. WriteCode and the tests' direct Handle calls go through this
    // one module, so a value accepted earlier in a loop stays stored for later cases.
    Module module{ModuleConfig{}, [] { return std::int64_t{0}; }};

    // The exception code of the module's answer to a single write, 0 when it echoes the write.
    int WriteCode(std::uint16_t reg, std::uint16_t value)
    {
        // The frame is addressed to station 1, the station a default module answers, as the later
        // tests' replies show.
        const Bytes frame = RequestFrame(1, WriteSingle(reg, value));
        const std::optional<Bytes> reply = module.Handle(frame);
        // -1 means the module stayed silent. No exception code is negative, so a comparison
        // against an exception constant fails.
        if (!reply)
            return -1;
        // The module accepts a single write by echoing the whole request frame byte for byte, CRC
        // included.
        if (*reply == frame)
            return 0;
        // An exception answer is 5 bytes: station, the write function with kExceptionBit set, the
        // code, and a two-byte CRC. Any other shape returns -2, and the CRC is not checked here.
        return reply->size() == 5 && (*reply)[1] == (fn::kWriteSingle | fn::kExceptionBit) ? (*reply)[2] : -2;
    }
};

// Raw values the entry takes: its codes, or the ends of its range.
std::vector<std::uint16_t> Taken(const RegisterEntry& e)
{
    // An entry with codes is tested only at the codes it lists; its min and max are not used for
    // it.
    if (!e.codes.empty())
        return e.codes;
    // Signed ends wrap into the register's 16-bit form, so a min of -120 is sent as 0xFF88.
    return {static_cast<std::uint16_t>(e.min), static_cast<std::uint16_t>(e.max)};
}

// The values just below and above what the entry takes, where the register can hold them.
std::vector<std::uint16_t> JustOutside(const RegisterEntry& e)
{
    // These three kinds are two's-complement, so their register holds -32768..32767. Every other
    // kind holds 0..65535.
    const bool isSigned = e.kind == ValueKind::Signed || e.kind == ValueKind::Tenths || e.kind == ValueKind::Reading;
    const int lowest = isSigned ? -32768 : 0;
    const int highest = isSigned ? 32767 : 65535;
    std::vector<std::uint16_t> out;
    // The values are computed as int, so min-1 and max+1 do not wrap before the check. An unsigned
    // 0..255 yields only 256, because -1 is outside the register. A signed 0..100 yields both -1
    // (sent as 0xFFFF) and 101.
    for (const int v : {e.min - 1, e.max + 1})
        if (v >= lowest && v <= highest)
            out.push_back(static_cast<std::uint16_t>(v));
    return out;
}

TEST_F(ModuleAt0, KvctlAndTheModuleTakeTheSameValuesForEveryName)
{
    // Each parameter is tested three ways: the module's answer to a write, kv31ctl's parse of the
    // value as it formats it, and the values just beyond its range.
    for (const ctl::Parameter& p : ctl::Parameters()) {
        SCOPED_TRACE(p.name);
        std::string error;
        // A read-only name must be refused by the module with an illegal-address exception.
        // kv31ctl must refuse it too, even for the text of value 0.
        if (!p.writable) {
            EXPECT_EQ(WriteCode(p.reg, 0), exception::kIllegalDataAddress);
            EXPECT_FALSE(ctl::ParseValue(p, ctl::FormatValue(p, 0), error));
            continue;
        }
        for (const std::uint16_t v : Taken(p)) {
            SCOPED_TRACE(v);
            EXPECT_EQ(WriteCode(p.reg, v), 0) << "the module takes what the map allows";
            // kv31ctl takes the same value as it shows it, except a rate the PC cannot open:
            // the module takes it, but nothing could reach the module after its restart.
            const bool pcCannotUse = p.kind == ValueKind::Baud && !kv31::SerialTransport::RateSupported(ModuleRateOfCode(v));
            // This is a round trip: format the raw value as kv31ctl shows it, then parse that text
            // back. It must give the same raw value.
            const auto typed = ctl::ParseValue(p, ctl::FormatValue(p, v), error);
            if (pcCannotUse)
                EXPECT_FALSE(typed);
            else
                EXPECT_EQ(typed, v) << error;
        }
        // One step past either end must be refused by both sides: by the module with
        // kIllegalDataValue, and by kv31ctl's ParseValue.
        for (const std::uint16_t v : JustOutside(p)) {
            SCOPED_TRACE(v);
            EXPECT_EQ(WriteCode(p.reg, v), exception::kIllegalDataValue);
            EXPECT_FALSE(ctl::ParseValue(p, ctl::FormatValue(p, v), error));
        }
    }
}

TEST_F(ModuleAt0, EveryRegisterOfTheMapIsReadAtItsFunctionAndNoOther)
{
    for (const RegisterEntry& e : ModuleMap()) {
        // Unnamed entries are traced by their register number.
        SCOPED_TRACE(e.name.empty() ? std::to_string(e.reg) : e.name);
        const Request read{e.readFunction, e.reg, 1, {}};
        const std::optional<Bytes> reply = module.Handle(RequestFrame(1, read));
        ASSERT_TRUE(reply);
        // Each entry is read with its own readFunction and a count of 1, and the reply must pass
        // the same check a master applies.
        EXPECT_EQ(CheckReply(1, read, *reply), modbus::ReplyVerdict::Accepted);
    }
    // These reads fall outside what the module answers. The id is asked for as an input register.
    // The register just past the raw readings is asked for in each table. 0x0024 and 0x0500 are
    // asked for as holding registers. Each must be refused with code kIllegalDataAddress, found at
    // reply byte 2.
    for (const Request& read : {ReadInput(kRegId), ReadInput(kRegRawReading + kInputChannels), ReadHolding(0x0024),
                                ReadHolding(kRegRawReading + kInputChannels), ReadHolding(0x0500)}) {
        SCOPED_TRACE(read.reg);
        const std::optional<Bytes> reply = module.Handle(RequestFrame(1, read));
        ASSERT_TRUE(reply);
        EXPECT_EQ(CheckReply(1, read, *reply), modbus::ReplyVerdict::Exception);
        EXPECT_EQ((*reply)[2], exception::kIllegalDataAddress);
    }
}

TEST(ModuleMapTable, ConversionRatesAreNamedAsTheWindowListsThem)
{
    const RegisterEntry* rate = RegisterAt(fn::kReadHolding, kRegConversionRate);
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->name, "rate1");
    EXPECT_EQ(rate->choices, (std::vector<std::string>{"off", "8sps", "16sps", "32sps", "64sps", "128sps", "250sps", "475sps", "860sps"}));
    // The entry must hold exactly one code for each name in kConversionRateNames.
    ASSERT_EQ(rate->codes.size(), kConversionRateNames.size());
}

// What a front end shows for each value: every name has a group, a place of its own there, a
// label and a help in both languages (the English help the map's own), and no group is empty.
TEST(ModuleMapTable, EveryNameHasItsGroupPlaceAndTextsInBothLanguages)
{
    // Each value's place is a (group id, order) pair. A failed insert means two labels share a
    // place.
    std::set<std::pair<std::string, int>> places;
    std::set<std::string> used;
    for (const ctl::Parameter& p : ctl::Parameters()) {
        SCOPED_TRACE(p.name);
        const ValueLabel* l = LabelOf(p);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(l->group, nullptr);
        EXPECT_TRUE(places.insert({l->group->id, l->order}).second) << "two values at one place of " << l->group->id;
        used.insert(l->group->id);
        // The English help is not in this list; it is compared with the parameter's own help text
        // on the next line.
        for (const std::string* text : {&l->label.en, &l->label.zh, &l->help.zh, &l->group->title.en, &l->group->title.zh})
            EXPECT_FALSE(text->empty());
        EXPECT_EQ(l->help.en, p.help);
        // No literal "{n}" may remain in the zh help, so each channel's text carries its number,
        // as the output2 check below shows.
        EXPECT_EQ(l->help.zh.find("{n}"), std::string::npos) << l->help.zh;
    }
    for (const RegisterEntry& e : ModuleMap()) {
        // Unnamed entries are the command registers, and LabelOf must give them no label.
        if (e.name.empty()) {
            EXPECT_EQ(LabelOf(e), nullptr) << "a command register is shown nowhere";
        }
    }
    // Group orders must run 1, 2, 3… in the order ValueGroups lists them, and every group must
    // hold a value seen above.
    int order = 0;
    for (const ValueGroup& g : ValueGroups()) {
        EXPECT_EQ(g.order, ++order) << g.id;
        EXPECT_TRUE(used.count(g.id)) << g.id << " holds no value";
    }
    // Each channel's values in the group of that channel, with its number in the help.
    const RegisterEntry* output2 = RegisterAt(fn::kReadHolding, kRegPowerOnValue + 1);
    ASSERT_NE(output2, nullptr);
    EXPECT_EQ(LabelOf(*output2)->group->id, "output2");
    EXPECT_EQ(LabelOf(*output2)->help.zh, "输出 2 的上电值");
    // kRegConversionRate+7 is the eighth input's rate. Its group input8 is folded.
    const RegisterEntry* rate8 = RegisterAt(fn::kReadHolding, kRegConversionRate + 7);
    ASSERT_NE(rate8, nullptr);
    EXPECT_EQ(LabelOf(*rate8)->group->id, "input8");
    EXPECT_TRUE(LabelOf(*rate8)->group->folded);
}

// The numbers a value is typed as in each unit (what a page checks before sending) are those
// kv31ctl takes: each end typed in its unit is the register's end, one step past it is refused.
TEST(ModuleMapTable, ShownRangesAreWhatKvctlTakesInEachUnit)
{
    // The lambda builds the text a user would type: the number with up to 10 significant digits,
    // followed by UnitKey of the unit. A Raw range gets no suffix.
    auto typed = [](double x, const ShownRange& r) {
        std::ostringstream text;
        text.precision(10);
        text << x << (r.unit == Unit::Raw ? "" : std::string(UnitKey(r.unit)));
        return text.str();
    };
    int outputs = 0;
    for (const ctl::Parameter& p : ctl::Parameters()) {
        SCOPED_TRACE(p.name);
        const std::vector<ShownRange> ranges = ShownRanges(p);
        EXPECT_EQ(ranges.empty(), !p.choices.empty()) << "a choice has names, a number a range";
        // An Output has three ranges (raw, volts and milliamps, as the output1 checks below show),
        // any other number one, and a choice none.
        EXPECT_EQ(ranges.size(), p.kind == ValueKind::Output ? 3U : ranges.empty() ? 0U : 1U);
        outputs += p.kind == ValueKind::Output;
        for (const ShownRange& r : ranges) {
            SCOPED_TRACE(std::string(UnitKey(r.unit)));
            // A shown range is the raw range times its scale. EXPECT_DOUBLE_EQ allows the rounding
            // of that product.
            EXPECT_DOUBLE_EQ(r.min, p.min * r.scale);
            EXPECT_DOUBLE_EQ(r.max, p.max * r.scale);
            if (!p.writable)
                continue;
            std::string error;
            EXPECT_EQ(ctl::ParseValue(p, typed(r.min, r), error), std::optional<std::uint16_t>(static_cast<std::uint16_t>(p.min))) << error;
            EXPECT_EQ(ctl::ParseValue(p, typed(r.max, r), error), std::optional<std::uint16_t>(static_cast<std::uint16_t>(p.max))) << error;
            // One scale step is one raw count, so typing r.max + r.scale means raw max+1, and
            // typing r.min - r.scale means raw min-1. Both must be refused.
            EXPECT_FALSE(ctl::ParseValue(p, typed(r.max + r.scale, r), error));
            EXPECT_FALSE(ctl::ParseValue(p, typed(r.min - r.scale, r), error));
        }
    }
    // Every output channel contributes two Output-kind parameters, as this count expects.
    EXPECT_EQ(outputs, 2 * kOutputChannels);
    const ctl::Parameter* output = ctl::FindParameter("output1");
    ASSERT_NE(output, nullptr);
    const std::vector<ShownRange> ranges = ShownRanges(*output);
    ASSERT_EQ(ranges.size(), 3U);
    EXPECT_EQ(ranges[1].unit, Unit::Volt);
    EXPECT_EQ(ranges[1].max, kOutputFullScaleVolts);
    EXPECT_EQ(ranges[2].unit, Unit::MilliAmp);
    EXPECT_EQ(ranges[2].max, kOutputFullScaleMilliAmps);
    // The station's range is the one every front end takes.
    const ctl::Parameter* station = ctl::FindParameter("station");
    ASSERT_NE(station, nullptr);
    EXPECT_EQ(station->min, kStationMin);
    EXPECT_EQ(station->max, kStationMax);
}

TEST(ModuleMapTable, CommandRegistersTakeOnlyTheirKeyAndHaveNoName)
{
    // The restart and reset registers each take their key, and key+1 is refused. Both are found
    // with WritableAt and have no name.
    for (const auto& [reg, key] : {std::pair{kRegRestart, kRestartKey}, std::pair{kRegReset, kResetKey}}) {
        const RegisterEntry* e = WritableAt(reg);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->name.empty());
        EXPECT_EQ(e->kind, ValueKind::Key);
        EXPECT_TRUE(TakesValue(*e, key));
        EXPECT_FALSE(TakesValue(*e, static_cast<std::uint16_t>(key + 1)));
    }
    // No settable parameter may be of Key kind, so command registers never appear as settings.
    for (const ctl::Parameter& p : ctl::Parameters())
        EXPECT_NE(p.kind, ValueKind::Key) << p.name << ": a command register is no setting";
}

TEST_F(ModuleAt0, ExpectedReplyLengthIsTheLengthOfTheModulesAnswer)
{
    struct C {
        const char* name;
        Request request;
        std::size_t length;
    };
    // A read of n registers is answered in 5 + 2n bytes: station, function, byte count, the data,
    // and the CRC. So one register gives 7, two give 9, and eight give 21. Either write is
    // answered in 8 bytes.
    const C cases[] = {
        {"ReadOne", ReadHolding(0x1E), 7},
        {"ReadTwo", ReadHolding(kRegRawReading, 2), 9},
        {"ReadInputs", ReadInput(0, 8), 21},
        {"Probe", DetectProbe(), 15},
        {"WriteOne", WriteSingle(0x1E, 5), 8},
        {"WriteTwo", WriteMultiple(0xC8, {0x2A, 0x42}), 8},
    };
    for (const C& c : cases) {
        // ExpectedReplyLength works from the request alone, and it must match what the module
        // actually sends.
        EXPECT_EQ(ExpectedReplyLength(c.request), c.length) << c.name;
        const std::optional<Bytes> reply = module.Handle(RequestFrame(1, c.request));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->size(), c.length) << c.name << ": the module's own answer";
        EXPECT_EQ(CheckReply(1, c.request, *reply), modbus::ReplyVerdict::Accepted) << c.name;
    }
    // A function the length table does not know has no length to wait for.
    Request other;
    other.function = 0x41;
    EXPECT_EQ(ExpectedReplyLength(other), modbus::kUnknownLength);
}

// ---- Frames the module answers, refuses or ignores ----------------------------------------

struct FrameCase {
    const char* name;
    Bytes body;  // without the CRC
    int answer;  // -1 no answer, 0 a normal answer, otherwise the exception code
};

class ModuleFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(ModuleFrameTest, AnswersAsAModbusServer)
{
    // Each case gets a fresh module, so no earlier write changes its answer.
    Module module(ModuleConfig{}, [] { return std::int64_t{0}; });
    Bytes frame = GetParam().body;
    // The CRC is always valid, so only the body decides whether the module answers.
    modbus::AppendCrc(frame);
    const std::optional<Bytes> reply = module.Handle(frame);
    if (GetParam().answer < 0) {
        EXPECT_FALSE(reply);
        return;
    }
    ASSERT_TRUE(reply);
    // Even an exception reply must carry a CRC that checks.
    ASSERT_TRUE(CheckCRC(*reply, static_cast<std::int16_t>(reply->size())));
    // The station byte is echoed, even station 0 in ReadBroadcastStation, which is answered
    // normally.
    EXPECT_EQ((*reply)[0], frame[0]);
    if (GetParam().answer == 0) {
        EXPECT_EQ((*reply)[1], frame[1]);
    } else {
        ASSERT_EQ(reply->size(), 5u);
        EXPECT_EQ((*reply)[1], frame[1] | fn::kExceptionBit);
        EXPECT_EQ((*reply)[2], GetParam().answer);
    }
}

// Unknown functions get code 1, but only when sent to this station. A known function of the wrong
// length gets no answer. Counts of 0 or 126 get code 3, as does a byte count that disagrees with
// the register count. Ranges beyond the map or past 0xFFFF get code 2.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModuleFrameTest,
    testing::Values(FrameCase{"UnknownFunctionOfTwoBytes", {1, 0x2B}, 1}, FrameCase{"UnknownFunctionLong", {1, 0x05, 0, 0x1E, 0xFF, 0}, 1},
                    FrameCase{"UnknownFunctionOtherStation", {2, 0x2B}, -1}, FrameCase{"ReadShort", {1, 3, 0, 0x1E, 0}, -1},
                    FrameCase{"ReadLong", {1, 3, 0, 0x1E, 0, 1, 0}, -1}, FrameCase{"WriteShort", {1, 6, 0, 0x1E, 0}, -1},
                    FrameCase{"ReadNone", {1, 3, 0, 0x1E, 0, 0}, 3}, FrameCase{"Read126", {1, 3, 0, 0, 0, 126}, 3},
                    FrameCase{"Read125BeyondTheMap", {1, 3, 0, 0, 0, 125}, 2}, FrameCase{"ReadPastFFFF", {1, 3, 0xFF, 0xFF, 0, 2}, 2},
                    FrameCase{"ReadBroadcastStation", {0, 3, 0, 0, 0, 5}, 0}, FrameCase{"ReadInputRegisters", {1, 4, 0, 0, 0, 8}, 0},
                    FrameCase{"WriteReadOnly", {1, 6, 0, 0x21, 0, 1}, 2}, FrameCase{"WriteBadValue", {1, 6, 0, 0x1E, 0, 0}, 3},
                    FrameCase{"WriteMultipleTypes", {1, 0x10, 0, 0xC8, 0, 2, 4, 0, 0x2A, 0, 0x42}, 0},
                    FrameCase{"WriteMultipleByteCountOff", {1, 0x10, 0, 0xC8, 0, 2, 2, 0, 0x2A}, 3},
                    FrameCase{"WriteMultipleCutShort", {1, 0x10, 0, 0xC8, 0, 2, 4, 0, 0x2A}, -1},
                    FrameCase{"WriteMultipleNoHeader", {1, 0x10, 0, 0xC8, 0, 1}, -1},
                    FrameCase{"WriteMultipleNone", {1, 0x10, 0, 0xC8, 0, 0, 0}, 3},
                    FrameCase{"WriteMultipleIntoReadOnly", {1, 0x10, 0, 0x1F, 0, 2, 4, 0, 5, 0, 0}, 2},
                    FrameCase{"WriteMultiplePastFFFF", {1, 0x10, 0xFF, 0xFF, 0, 2, 4, 0, 0, 0, 0}, 2}),
    [](const testing::TestParamInfo<FrameCase>& p) { return p.param.name; });

TEST(ModuleFrames, AMultipleWriteRefusedPartWayStoresNothing)
{
    Module module(ModuleConfig{}, [] { return std::int64_t{0}; });
    // Baud 19200, then the temperature, which is read only.
    Bytes frame = {1, 0x10, 0, 0x1F, 0, 2, 4, 0, 6, 0, 0};
    modbus::AppendCrc(frame);
    // The module answers (with an exception), so the test confirms the frame was handled, not
    // dropped.
    ASSERT_TRUE(module.Handle(frame));
    const Request read = ReadHolding(kRegBaudCode);
    const std::optional<Bytes> reply = module.Handle(RequestFrame(1, read));
    ASSERT_TRUE(reply);
    // The baud register still holds its default, so the valid first value was not stored either.
    EXPECT_EQ(ReplyValue(*reply, 0), kDefaultBaudCode);
}

// A line's time from the rate: 11 bits a character, rounded down at each unit.
TEST(LineTime, CharactersAndFramesOnTheLine)
{
    struct Case {
        int rate;
        std::int64_t chars, ns, us, ms;
    };
    // At 9600 a character is 11 bits: 11/9600 s = 1,145,833.3 ns, cut to 1,145,833 ns, then to
    // 1145 µs and 1 ms. A rate of 0 gives what a rate of 1 would give, 11 s a character.
    for (const Case& c : {Case{9600, 1, 1'145'833, 1145, 1}, Case{9600, 23, 26'354'166, 26'354, 26}, Case{115200, 23, 2'196'180, 2196, 2},
                          Case{1200, 8, 73'333'333, 73'333, 73}, Case{0, 1, 11'000'000'000, 11'000'000, 11'000}}) {
        EXPECT_EQ(kv31::LineTime(c.rate, c.chars).count(), c.ns) << c.rate << " x" << c.chars;
        EXPECT_EQ(kv31::LineTimeUs(c.rate, c.chars), c.us) << c.rate << " x" << c.chars;
        EXPECT_EQ(kv31::LineTimeMs(c.rate, c.chars), c.ms) << c.rate << " x" << c.chars;
    }
    // The expected value is 3.5 times the already truncated character time, 4,010,415.5, rounded
    // down. That is one ns below 38.5 bits at 9600 computed directly (4,010,416).
    EXPECT_EQ(kv31::FrameGap(9600).count(), 4'010'415) << "3.5 characters of 1145833 ns";
}

// ---- The module's reply check ---------------------------------------------------------------

// A reply judged against a request: a normal reply must fit the request's form, a single
// write's echo must carry the register and the value written, a multiple write's the register
// and the count.
struct VerdictCase {
    const char* name;
    std::uint8_t station; // the request's
    Request request;
    Bytes reply;          // station and PDU, no CRC
    modbus::ReplyVerdict verdict;
};

class ReplyVerdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(ReplyVerdicts, JudgeTheDecodedReplyAndItsRtuFormAlike)
{
    const VerdictCase& c = GetParam();
    // The decoded frame takes the station from reply byte 0, the function from byte 1, and the
    // rest of the PDU from byte 2 on.
    const modbus::Frame reply{c.reply[0], 0, {c.reply[1], Bytes(c.reply.begin() + 2, c.reply.end())}};
    // The verdict on the decoded frame and the verdict on its RTU bytes must agree for every case.
    EXPECT_EQ(JudgeReply(FrameOf(c.station, c.request), reply), c.verdict);
    Bytes rtu = c.reply;
    modbus::AppendCrc(rtu);
    EXPECT_EQ(CheckReply(c.station, c.request, rtu), c.verdict);
    // Flipping the low bit of the last CRC byte turns any verdict, Exception included, into
    // WrongReply.
    rtu.back() ^= 0x01;
    EXPECT_EQ(CheckReply(c.station, c.request, rtu), modbus::ReplyVerdict::WrongReply) << "a CRC that fails";
}

using V = modbus::ReplyVerdict;
// A request to station 0 accepts a reply from any station. An exception must carry the request's
// function with the exception bit set (0x03 becomes 0x83), plus its code. A multiple write is
// confirmed in exactly 6 bytes, so a trailing byte count makes it WrongReply.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyVerdicts,
    testing::Values(
        VerdictCase{"ReadAnswered", 1, ReadHolding(kRegId), {1, 3, 2, 0x3A, 0x7C}, V::Accepted},
        VerdictCase{"ReadOfInputRegisters", 1, ReadInput(0, 2), {1, 4, 4, 0, 1, 0, 2}, V::Accepted},
        VerdictCase{"ReadByAnotherStation", 1, ReadHolding(kRegId), {2, 3, 2, 0x3A, 0x7C}, V::WrongReply},
        VerdictCase{"ReadOfStation0AnsweredByAny", 0, ReadHolding(kRegStationAddress), {7, 3, 2, 0, 7}, V::Accepted},
        VerdictCase{"ReadByteCountOff", 1, ReadHolding(kRegPowerOnValue, 2), {1, 3, 2, 0, 1}, V::WrongReply},
        VerdictCase{"ReadOneWordShort", 1, ReadHolding(kRegPowerOnValue, 2), {1, 3, 4, 0, 1, 0}, V::WrongReply},
        VerdictCase{"ReadAnsweredByAnotherFunction", 1, ReadHolding(kRegId), {1, 4, 2, 0x3A, 0x7C}, V::WrongReply},
        VerdictCase{"Exception", 1, ReadHolding(0x7000), {1, 0x83, 2}, V::Exception},
        VerdictCase{"ExceptionOfAnotherFunction", 1, ReadHolding(0x7000), {1, 0x84, 2}, V::WrongReply},
        VerdictCase{"ExceptionWithoutItsCode", 1, ReadHolding(0x7000), {1, 0x83}, V::WrongReply},
        VerdictCase{"WriteEchoed", 1, WriteSingle(kRegOutputValue, 0x1234), {1, 6, 0x01, 0xA4, 0x12, 0x34}, V::Accepted},
        VerdictCase{"WriteEchoedWithAnotherValue", 1, WriteSingle(kRegOutputValue, 0x1234), {1, 6, 0x01, 0xA4, 0x12, 0x35}, V::WrongReply},
        VerdictCase{"WriteEchoedWithAnotherValueHighByte", 1, WriteSingle(kRegOutputValue, 0x1234), {1, 6, 0x01, 0xA4, 0x13, 0x34}, V::WrongReply},
        VerdictCase{"WriteEchoedForAnotherRegister", 1, WriteSingle(kRegOutputValue, 0x1234), {1, 6, 0x01, 0xA5, 0x12, 0x34}, V::WrongReply},
        VerdictCase{"WriteEchoCutShort", 1, WriteSingle(kRegOutputValue, 0x1234), {1, 6, 0x01, 0xA4, 0x12}, V::WrongReply},
        VerdictCase{"MultipleWriteConfirmed", 1, WriteMultiple(kRegInputType, {0x2A, 0x42}), {1, 0x10, 0, 0xC8, 0, 2}, V::Accepted},
        VerdictCase{"MultipleWriteConfirmedWithAnotherCount", 1, WriteMultiple(kRegInputType, {0x2A, 0x42}), {1, 0x10, 0, 0xC8, 0, 1}, V::WrongReply},
        VerdictCase{"MultipleWriteConfirmedForAnotherRegister", 1, WriteMultiple(kRegInputType, {0x2A, 0x42}), {1, 0x10, 0, 0xC9, 0, 2}, V::WrongReply},
        VerdictCase{"MultipleWriteAnsweredWithItsData", 1, WriteMultiple(kRegInputType, {0x2A, 0x42}), {1, 0x10, 0, 0xC8, 0, 2, 4}, V::WrongReply}),
    [](const testing::TestParamInfo<VerdictCase>& p) { return p.param.name; });

} // namespace
