// kv31ctl: names and values in-process, then the program against simulated modules.
#include "frame_bytes.h"
#include "json.h"
#include "memory_settings.h"
#include "monitor.h"
#include "parameters.h"
#include "pcap.h"
#include "port_access.h"
#include "ports.h"
#include "pty_rate.h"
#include "run_program.h"
#include "session.h"
#include "sim_harness.h"
#include "test_paths.h"
#include "wall_clock.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace ctl;

// ---- Names and values ---------------------------------------------------------------------

struct ValueCase {
    const char* name;
    const char* parameter;
    const char* text;
    std::optional<std::uint16_t> raw; // nothing: refused
    const char* errorHas = "";        // refused: a part of the reason
};

class ValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, ParsesOrRefusesBeforeAnythingIsSent)
{
    // A name of the map, or a register by address.
    std::string error;
    // RawRegister gives a Parameter only for a reg: or in: word and leaves error empty for a plain
    // name, as RegisterOperand's AName case shows, so the name table is searched next. p points
    // into byAddress when it is set, so byAddress has to outlive p.
    const std::optional<Parameter> byAddress = RawRegister(GetParam().parameter, error);
    const Parameter* p = byAddress ? &*byAddress : FindParameter(GetParam().parameter);
    ASSERT_NE(p, nullptr) << error;
    const auto raw = ParseValue(*p, GetParam().text, error);
    // Comparing the optionals checks both outcomes at once: a refused case expects nullopt, an
    // accepted one the exact word. For example, output2 "5.5V" is 5.5 × 1600 counts per volt =
    // 8800, since 16000 counts span 0..10V.
    EXPECT_EQ(raw, GetParam().raw) << error;
    if (!GetParam().raw) {
        EXPECT_FALSE(error.empty());
        // A case with errorHas left empty still passes this check, because finding an empty string
        // returns 0; only the non-empty error above is then required.
        EXPECT_NE(error.find(GetParam().errorHas), std::string::npos) << error;
    }
}

// Signed values and tenths come back as their 16-bit two's complement: calibration2 -5 is 65536 -
// 5 = 0xFFFB, and out-upper1 -12.5 is -125 tenths, 65536 - 125 = 0xFF83. Milliamps are 800 counts
// each, so 4 mA is 3200. 5.0006V is 8001 because 8001 × 0.000625 = 5.000625. Choices map to their
// codes, e.g. 4~20mA to 0x42 = 66.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueTest,
    testing::Values(ValueCase{"Station", "station", "7", 7}, ValueCase{"StationZero", "station", "0", std::nullopt, "1..254"},
                    ValueCase{"Station255", "station", "255", std::nullopt}, ValueCase{"StationText", "station", "seven", std::nullopt},
                    // Typed with spaces around it or a leading '+'; a second sign is no number.
                    ValueCase{"StationSpacedWithPlus", "station", " +7 ", 7}, ValueCase{"StationTwoPlus", "station", "++7", std::nullopt},
                    ValueCase{"Baud9600", "baud", "9600", 5}, ValueCase{"Baud115200", "baud", "115200", 11},
                    ValueCase{"BaudNotOfTheModule", "baud", "300", std::nullopt},
                    // 43000 and 56000 too: a PC's port is set to them by their number.
                    ValueCase{"Baud43000", "baud", "43000", 8}, ValueCase{"Baud56000", "baud", "56000", 9},
                    ValueCase{"BaudNotOfTheModuleNamesEveryRate", "baud", "14400", std::nullopt,
                              "(1200 2400 4800 9600 19200 38400 43000 56000 57600 115200)"},
                    ValueCase{"BaudBeyondInt", "baud", "4294968496", std::nullopt},
                    ValueCase{"ParityEven", "parity", "EVEN", 2},
                    ValueCase{"ParityMark", "parity", "mark", std::nullopt}, ValueCase{"StopTwo", "stop", "2", 2},
                    ValueCase{"IdIsReadOnly", "id", "5", std::nullopt, "read only"}, ValueCase{"OutputRaw", "output1", "16000", 16000},
                    ValueCase{"OutputAboveFullScale", "output1", "16001", std::nullopt, "0..16000"},
                    ValueCase{"OutputVolts", "output2", "5.5V", 8800}, ValueCase{"OutputMilliamps", "power-on1", "4 mA", 3200},
                    ValueCase{"OutputVoltsOfOneCount", "output1", "5.0006V", 8001},
                    ValueCase{"OutputTooManyVolts", "output1", "10.1V", std::nullopt},
                    ValueCase{"OutputNegative", "output1", "-1", std::nullopt},
                    ValueCase{"OutputFractionWithoutUnit", "output1", "5.5", std::nullopt},
                    ValueCase{"CalibrationNegative", "calibration2", "-5", 0xFFFB},
                    ValueCase{"CalibrationTooLow", "calibration1", "-129", std::nullopt, "-128..127"},
                    ValueCase{"SourceCh3", "source1", "ch3", 3}, ValueCase{"SourceSet", "source2", "set", 0},
                    ValueCase{"LimitTenths", "out-upper1", "-12.5", 0xFF83}, ValueCase{"LimitEdge", "upper8", "3276.7", 32767},
                    ValueCase{"LimitBeyond", "lower1", "3276.8", std::nullopt, "-3276.8..3276.7"},
                    // The register holds tenths: a finer value is refused, not rounded.
                    ValueCase{"LimitTwoDecimals", "out-upper1", "0.25", std::nullopt, "one decimal at most"},
                    ValueCase{"LimitTwoDecimalsNegative", "lower3", "-0.05", std::nullopt, "one decimal at most"},
                    ValueCase{"LimitTrailingZeros", "upper2", "1.500", 15},
                    ValueCase{"InputType", "input-type3", "4~20mA", 0x42},
                    ValueCase{"InputTypeUnknown", "input-type3", "4-20mA", std::nullopt},
                    ValueCase{"SensorType", "sensor-type", "k", 0x10}, ValueCase{"Rate", "rate2", "860SPS", 8},
                    ValueCase{"Display", "display4", "physical", 1}, ValueCase{"ReadingIsReadOnly", "value1", "1", std::nullopt},
                    ValueCase{"RawIsReadOnly", "raw-input1", "1", std::nullopt},
                    // A register by address takes any word: unsigned, signed or hexadecimal.
                    ValueCase{"RegisterWord", "reg:0x01A4", "65535", 0xFFFF}, ValueCase{"RegisterZero", "reg:0", "0", 0},
                    ValueCase{"RegisterNegative", "reg:0", "-1", 0xFFFF}, ValueCase{"RegisterMostNegative", "reg:0", "-32768", 0x8000},
                    ValueCase{"RegisterHex", "reg:0", "0x5aA5", 0x5AA5}, ValueCase{"RegisterHexBeyond", "reg:0", "0x10000", std::nullopt},
                    ValueCase{"RegisterBeyond", "reg:0", "65536", std::nullopt, "0..65535, -32768..32767 or 0x0000..0xFFFF"},
                    ValueCase{"RegisterBelow", "reg:0", "-32769", std::nullopt}, ValueCase{"RegisterFraction", "reg:0", "1.5", std::nullopt},
                    ValueCase{"RegisterText", "reg:0", "on", std::nullopt, "reg:0x0000"},
                    ValueCase{"InputRegisterIsReadOnly", "in:0x0000", "1", std::nullopt, "in:0x0000 is read only"}),
    [](const testing::TestParamInfo<ValueCase>& p) { return p.param.name; });

TEST(Values, FormatsInTheUnitsAUserThinksIn)
{
    // A choice is shown by its word and an output count in the unit asked, with four decimals:
    // 8000 × 0.000625 = 5.0000V and 8000 × 0.00125 = 10.0000mA. 8001 is 5.000625 V, shown as
    // 5.0006V, which is why that text parses back to 8001 above.
    EXPECT_EQ(FormatValue(*FindParameter("baud"), 11), "115200");
    EXPECT_EQ(FormatValue(*FindParameter("parity"), 1), "odd");
    EXPECT_EQ(FormatValue(*FindParameter("stop"), 1), "1.5");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8000, Unit::Volt), "5.0000V");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8001, Unit::Volt), "5.0006V");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8000, Unit::MilliAmp), "10.0000mA");
    // A signed word 0xFFFB reads as -5 and a reading of 0xFFFF as -1 tenth, -0.1; a reading of
    // 0xF800 is shown as the word error rather than a number.
    EXPECT_EQ(FormatValue(*FindParameter("calibration1"), 0xFFFB), "-5");
    EXPECT_EQ(FormatValue(*FindParameter("value3"), 0xF800), "error");
    EXPECT_EQ(FormatValue(*FindParameter("value3"), 0xFFFF), "-0.1");
    EXPECT_EQ(FormatValue(*FindParameter("input-type1"), 0x2F), "2~10V");
    // 0x2B is 43, which matches none of the input-type codes (42, 44, 45, 47, 64, 66), so the code
    // itself is shown inside unknown(...).
    EXPECT_EQ(FormatValue(*FindParameter("input-type1"), 0x2B), "unknown(43)");
    EXPECT_EQ(FindParameter("no-such-name"), nullptr);
}

TEST(Values, EveryOutputCountShownInVoltsOrMilliampsIsTypedBackAsTheSameCount)
{
    // Four decimals are enough to tell neighbouring counts apart, since one count is 0.000625 V or
    // 0.00125 mA. The loop walks all 16001 counts of two names in both units, and the ASSERT stops
    // the test at the first count that does not come back.
    for (const char* name : {"output1", "power-on2"}) {
        const Parameter& p = *FindParameter(name);
        for (const Unit unit : {Unit::Volt, Unit::MilliAmp})
            for (std::uint16_t count = 0; count <= kv31::kOutputFullScale; ++count) {
                const std::string shown = FormatValue(p, count, unit);
                std::string error;
                const auto back = ParseValue(p, shown, error);
                ASSERT_EQ(back, count) << name << " shown as " << shown << ": " << error;
            }
    }
}

TEST(Values, EachNameIsOneRegisterAndNoRegisterHasTwoNames)
{
    std::set<std::string> names;
    std::set<std::pair<std::uint8_t, std::uint16_t>> registers;
    // Registers are keyed by function and address together. So raw1 (function 03, address 0) and
    // raw-input1 (function 04, address 0) are two registers, while two names on the same holding
    // register would collide.
    for (const Parameter& p : Parameters()) {
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(names.insert(p.name).second) << "two entries named " << p.name;
        EXPECT_TRUE(registers.insert({p.readFunction, p.reg}).second) << p.name << " names a register another name has";
    }
}

struct RegisterOperandCase {
    const char* name;
    const char* word;
    std::optional<std::string> shown; // nothing: not a register by address
    std::uint8_t function = 0;
    std::uint16_t reg = 0;
    bool writable = false;
    const char* errorHas = ""; // refused: a part of the reason (empty: no error at all)
};

class RegisterOperand : public testing::TestWithParam<RegisterOperandCase> {};

TEST_P(RegisterOperand, IsReadAsAnAddressOrLeftToTheNames)
{
    const RegisterOperandCase& c = GetParam();
    std::string error;
    const std::optional<Parameter> p = RawRegister(c.word, error);
    // A word is taken as an address only with a reg: or in: prefix, in any case. Any other word
    // gives nullopt with no error, which tells the caller to look it up as a name. A prefixed word
    // that does not parse gives nullopt with a reason.
    ASSERT_EQ(p.has_value(), c.shown.has_value()) << error;
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    // An error must be present exactly when the case names a part of one; the find above passes on
    // any text when the part is empty.
    EXPECT_EQ(error.empty(), std::string(c.errorHas).empty()) << error;
    if (!p)
        return;
    EXPECT_EQ(p->name, *c.shown);
    EXPECT_EQ(p->readFunction, c.function);
    EXPECT_EQ(p->reg, c.reg);
    EXPECT_EQ(p->writable, c.writable);
    // Every address operand counts as a raw register and shows its word unsigned, whatever sign a
    // name at that address would use.
    EXPECT_TRUE(IsRawRegister(*p));
    EXPECT_EQ(FormatValue(*p, 0xFFFF), "65535") << "the raw word, in decimal";
}

// reg:420 is the same register as reg:0x01A4 (420 = 0x1A4), and both are shown in the
// four-hex-digit form. reg: reads with function 03 and may be written; in: reads with function 04
// and is read only. A count after the address and an empty 0x are refused, not ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, RegisterOperand,
    testing::Values(RegisterOperandCase{"HoldingInHex", "reg:0x01A4", "reg:0x01A4", 0x03, 0x01A4, true},
                    RegisterOperandCase{"HoldingInDecimal", "reg:420", "reg:0x01A4", 0x03, 0x01A4, true},
                    RegisterOperandCase{"AnyCase", "REG:0X01a4", "reg:0x01A4", 0x03, 0x01A4, true},
                    RegisterOperandCase{"Input", "in:0", "in:0x0000", 0x04, 0x0000, false},
                    RegisterOperandCase{"LastAddress", "in:0xFFFF", "in:0xFFFF", 0x04, 0xFFFF, false},
                    RegisterOperandCase{"BeyondAWord", "reg:65536", std::nullopt, 0, 0, false, "from 0 to 65535"},
                    RegisterOperandCase{"Negative", "reg:-1", std::nullopt, 0, 0, false, "from 0 to 65535"},
                    RegisterOperandCase{"NoAddress", "in:", std::nullopt, 0, 0, false, "\"in:\""},
                    RegisterOperandCase{"HexWithoutDigits", "reg:0x", std::nullopt, 0, 0, false, "decimal or 0x-prefixed"},
                    RegisterOperandCase{"ACountIsNotTaken", "reg:0x01A4/2", std::nullopt, 0, 0, false, "decimal or 0x-prefixed"},
                    RegisterOperandCase{"AName", "output1", std::nullopt},
                    RegisterOperandCase{"ABareNumber", "0x01A4", std::nullopt}),
    [](const testing::TestParamInfo<RegisterOperandCase>& p) { return p.param.name; });

struct NameRow {
    const char* name;
    std::uint8_t function;
    std::uint16_t reg;
    bool writable;
    bool atRestart;
    Kind kind;
    int min, max;
    const char* unit;
};

// Only each family's first and last channel are checked, which fixes where a family starts and
// where its eighth channel sits: value1 at 0x0028 and value8 at 0x002F, seven registers on. The id
// and temperature rows pin the two read-only holding registers among the line settings.
TEST(Values, TheNameTableHoldsEachFamilyAtItsRegister)
{
    // Every kind and every register family, the first and the last channel of each.
    const NameRow rows[] = {
        {"station", 0x03, 0x001E, true, true, Kind::Unsigned, 1, 254, ""},
        {"baud", 0x03, 0x001F, true, true, Kind::Baud, 2, 11, "baud"},
        {"parity", 0x03, 0x0023, true, true, Kind::Choice, 0, 2, ""},
        {"stop", 0x03, 0x0022, true, true, Kind::Choice, 0, 2, "bits"},
        {"id", 0x03, 0x0021, false, false, Kind::Unsigned, 0, 65535, ""},
        {"temperature", 0x03, 0x0020, false, false, Kind::Reading, -32768, 32767, "°C"},
        {"output1", 0x03, 0x01A4, true, false, Kind::Output, 0, 16000, "counts"},
        {"output2", 0x03, 0x01A5, true, false, Kind::Output, 0, 16000, "counts"},
        {"power-on1", 0x03, 0x01F4, true, false, Kind::Output, 0, 16000, "counts"},
        {"power-on2", 0x03, 0x01F5, true, false, Kind::Output, 0, 16000, "counts"},
        {"calibration1", 0x03, 0x01B8, true, false, Kind::Signed, -128, 127, ""},
        {"calibration2", 0x03, 0x01B9, true, false, Kind::Signed, -128, 127, ""},
        {"source1", 0x03, 0x0208, true, false, Kind::Choice, 0, 8, ""},
        {"source2", 0x03, 0x0209, true, false, Kind::Choice, 0, 8, ""},
        {"out-upper1", 0x03, 0x021C, true, false, Kind::Tenths, -32768, 32767, ""},
        {"out-upper2", 0x03, 0x021D, true, false, Kind::Tenths, -32768, 32767, ""},
        {"out-lower1", 0x03, 0x0230, true, false, Kind::Tenths, -32768, 32767, ""},
        {"out-lower2", 0x03, 0x0231, true, false, Kind::Tenths, -32768, 32767, ""},
        {"sensor-type", 0x03, 0x00DC, true, false, Kind::Choice, 0x00, 0x17, ""},
        {"value1", 0x03, 0x0028, false, false, Kind::Reading, -32768, 32767, ""},
        {"value8", 0x03, 0x002F, false, false, Kind::Reading, -32768, 32767, ""},
        {"raw1", 0x03, 0x0000, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"raw8", 0x03, 0x0007, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"raw-input1", 0x04, 0x0000, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"raw-input8", 0x04, 0x0007, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"raw-zoltex1", 0x03, 0x0190, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"raw-zoltex8", 0x03, 0x0197, false, false, Kind::Unsigned, 0, 65535, "counts"},
        {"input-type1", 0x03, 0x00C8, true, false, Kind::Choice, 0x2A, 0x42, ""},
        {"input-type8", 0x03, 0x00CF, true, false, Kind::Choice, 0x2A, 0x42, ""},
        {"upper1", 0x03, 0x003C, true, false, Kind::Tenths, -32768, 32767, ""},
        {"upper8", 0x03, 0x0043, true, false, Kind::Tenths, -32768, 32767, ""},
        {"lower1", 0x03, 0x0050, true, false, Kind::Tenths, -32768, 32767, ""},
        {"lower8", 0x03, 0x0057, true, false, Kind::Tenths, -32768, 32767, ""},
        {"rate1", 0x03, 0x0258, true, false, Kind::Choice, 0, 8, ""},
        {"rate8", 0x03, 0x025F, true, false, Kind::Choice, 0, 8, ""},
        {"display1", 0x03, 0x0118, true, false, Kind::Choice, 0, 1, ""},
        {"display8", 0x03, 0x011F, true, false, Kind::Choice, 0, 1, ""},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Parameter* p = FindParameter(row.name);
        // An unknown name ends the whole test here, since the checks after it would dereference a
        // null pointer; SCOPED_TRACE puts the row's name on that failure.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->readFunction, row.function);
        EXPECT_EQ(p->reg, row.reg);
        EXPECT_EQ(p->writable, row.writable);
        EXPECT_EQ(p->atRestart, row.atRestart);
        EXPECT_EQ(p->kind, row.kind);
        EXPECT_EQ(p->min, row.min);
        EXPECT_EQ(p->max, row.max);
        EXPECT_EQ(p->unit, row.unit);
    }
    // Channels beyond the last have no name.
    for (const char* beyond : {"output3", "value9", "raw-input9", "display9", "value0"})
        EXPECT_EQ(FindParameter(beyond), nullptr) << beyond;
}

TEST(PortAccess, APermissionProblemNamesTheGroupAndABusyPortIsNotOne)
{
    // The three lookups are lambdas, so the classification never touches real devices. ttyUSB9
    // does not exist, ttyUSB0 exists but cannot be opened for read and write, and every other
    // device exists and can be.
    FileAccess fs;
    fs.exists = [](const std::string& d) { return d != "/dev/ttyUSB9"; };
    fs.canReadWrite = [](const std::string& d) { return d != "/dev/ttyUSB0"; };
    fs.group = [](const std::string&) { return std::string("dialout"); };
    const PortCheck denied = ClassifyOpenFailure("/dev/ttyUSB0", fs);
    EXPECT_EQ(denied.state, PortState::NoPermission);
    EXPECT_EQ(denied.group, "dialout");
    EXPECT_NE(PermissionHintEn(denied).find("usermod -aG dialout"), std::string::npos);
    EXPECT_NE(PermissionHintZh(denied).find("/dev/ttyUSB0"), std::string::npos);
    // A device that exists and grants the access needed, yet failed to open, is classed as busy
    // rather than as a permission problem.
    EXPECT_EQ(ClassifyOpenFailure("/dev/ttyUSB1", fs).state, PortState::Busy);
    EXPECT_EQ(ClassifyOpenFailure("/dev/ttyUSB9", fs).state, PortState::Missing);
}

// ---- The program against simulated modules ------------------------------------------------

class CtlProgram : public testing::Test {
protected:
    ProgramRun Ctl(std::vector<std::string> args, const std::string& ports)
    {
        // KV31_PORTS maps port numbers to devices in the form "1=path,2=path". The config
        // directory is pointed at a fixed test path, so the settings of the user running the tests
        // do not reach the program.
        return RunProgram(KV31CTL_PATH, std::move(args), {"KV31_PORTS=" + ports, "XDG_CONFIG_HOME=/tmp/kv31-ctl-test-config"});
    }
    static QJsonDocument Json(const std::string& text)
    {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        // A parse failure is reported together with the text. The test then goes on with the null
        // document Qt returns, whose object and array are empty.
        EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
        return doc;
    }
};

TEST_F(CtlProgram, SetsAndReadsBackEachKindOfValue)
{
    SimHarness sim;
    // Every value is written by one set and read back by one get --json, so the check sees what
    // the module stored. Outputs come back in counts: 5V is 8000 and 12mA is 12 × 800 = 9600.
    const std::string ports = "1=" + sim.Link();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"station", "7"},         {"baud", "19200"},        {"parity", "even"},       {"stop", "2"},
        {"output1", "5V"},        {"power-on2", "12mA"},    {"calibration1", "-5"},   {"source2", "ch3"},
        {"out-upper1", "-12.5"},  {"input-type3", "4~20mA"}, {"rate2", "860sps"},     {"display4", "physical"},
        {"sensor-type", "K"},     {"upper1", "123.4"}};
    std::vector<std::string> set = {"--port", "1", "set"};
    std::vector<std::string> get = {"--port", "1", "--json", "get"};
    for (const auto& [name, value] : values) {
        set.push_back(name);
        set.push_back(value);
        get.push_back(name);
    }
    const ProgramRun written = Ctl(set, ports);
    ASSERT_EQ(written.exit, 0) << written.err;
    const ProgramRun read = Ctl(get, ports);
    ASSERT_EQ(read.exit, 0) << read.err;
    const QJsonObject o = Json(read.out).object();
    EXPECT_EQ(o["station"].toInt(), 7);
    EXPECT_EQ(o["baud"].toInt(), 19200);
    EXPECT_EQ(o["parity"].toString(), "even");
    EXPECT_EQ(o["stop"].toString(), "2");
    EXPECT_EQ(o["output1"].toInt(), 8000);
    EXPECT_EQ(o["power-on2"].toInt(), 9600);
    EXPECT_EQ(o["calibration1"].toInt(), -5);
    EXPECT_EQ(o["source2"].toString(), "ch3");
    EXPECT_DOUBLE_EQ(o["out-upper1"].toDouble(), -12.5);
    EXPECT_EQ(o["input-type3"].toString(), "4~20mA");
    EXPECT_EQ(o["rate2"].toString(), "860sps");
    EXPECT_EQ(o["display4"].toString(), "physical");
    EXPECT_EQ(o["sensor-type"].toString(), "K");
    EXPECT_DOUBLE_EQ(o["upper1"].toDouble(), 123.4);
    // --unit V turns the same 8000 counts back into volts, written with four decimals.
    const ProgramRun volts = Ctl({"--port", "1", "--unit", "V", "get", "output1"}, ports);
    EXPECT_EQ(volts.out, "5.0000V\n");
}

TEST_F(CtlProgram, ApplyWritesLineSettingsLastVerifiesAndRestartsWhenAsked)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    const std::string file = "/tmp/kv31-apply-" + std::to_string(::getpid()) + ".ini";
    std::ofstream(file) << "# commissioning\n[module]\nbaud = 38400\nstation = 3\npower-on2 = 2.5V\ncalibration2 = 4\n";
    // --restart restarts the module after the writes, so the station 3 and baud 38400 from the
    // file are in force for the dump below. power-on2 2.5V is 2.5 × 1600 = 4000 counts.
    const ProgramRun applied = Ctl({"--port", "1", "--verbose", "--restart", "apply", file}, ports);
    std::remove(file.c_str());
    ASSERT_EQ(applied.exit, 0) << applied.err;
    const auto outputAt = applied.err.find("power-on2 = 4000 (verified)");
    const auto baudAt = applied.err.find("baud = 38400 (verified)");
    ASSERT_NE(outputAt, std::string::npos) << applied.err;
    ASSERT_NE(baudAt, std::string::npos) << applied.err;
    EXPECT_LT(outputAt, baudAt) << "line settings are written last";
    // After the restart the module answers as station 3 at 38400.
    const ProgramRun dump = Ctl({"--port", "1", "--baud", "38400", "--station", "3", "--json", "dump"}, ports);
    ASSERT_EQ(dump.exit, 0) << dump.err;
    const QJsonObject o = Json(dump.out).object();
    EXPECT_EQ(o["power-on2"].toInt(), 4000);
    EXPECT_EQ(o["output2"].toInt(), 4000) << "the restart set the output to its power-on value";
    EXPECT_EQ(o["calibration2"].toInt(), 4);
    EXPECT_EQ(o["id"].toInt(), 14972);
    EXPECT_TRUE(o["value3"].isDouble()) << "readings are numbers";
}

TEST_F(CtlProgram, ScanFindsModulesOnTwoPortsAtDifferentRatesBesideASilentOne)
{
    // The default module answers at station 1 and 9600; this one differs in both, so scan must try
    // more than the defaults to find it.
    ModuleConfig fast;
    fast.baudCode = 11; // 115200
    fast.address = 9;
    // silent is built without a module: its port opens but nothing answers, and scan must pass
    // over it without leaving an entry.
    SimHarness a, silent(std::nullopt), b(fast);
    const std::string ports = "1=" + a.Link() + ",2=" + silent.Link() + ",3=" + b.Link();
    const ProgramRun scan = Ctl({"--json", "scan"}, ports);
    ASSERT_EQ(scan.exit, 0) << scan.err;
    const QJsonArray found = Json(scan.out).array();
    ASSERT_EQ(found.size(), 2) << scan.out;
    // Results come in port order, with nothing between port 1 and port 3 for the silent port 2.
    EXPECT_EQ(found[0].toObject()["port"].toInt(), 1);
    EXPECT_EQ(found[0].toObject()["baud"].toInt(), 9600);
    EXPECT_EQ(found[0].toObject()["station"].toInt(), 1);
    EXPECT_EQ(found[1].toObject()["port"].toInt(), 3);
    EXPECT_EQ(found[1].toObject()["baud"].toInt(), 115200);
    EXPECT_EQ(found[1].toObject()["station"].toInt(), 9);
    EXPECT_EQ(found[1].toObject()["id"].toInt(), 14972);
    EXPECT_EQ(found[1].toObject()["device"].toString().toStdString(), b.Link());
}

// The rate a device runs at, as the kernel holds it (-1 when it cannot be read).
int RateOfDevice(const std::string& path)
{
    // O_NOCTTY keeps the device from becoming this process's controlling terminal and O_NONBLOCK
    // keeps open from waiting. The descriptor is only used to ask the rate and is closed straight
    // after.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int rate = fd >= 0 ? PtyRateOf(fd) : -1;
    if (fd >= 0)
        ::close(fd);
    return rate;
}

// The module's rates termios has no constant for, which a port is set to by their number:
// kv31ctl reaches a module at each (the device runs at the rate asked, and the module does not
// hear another rate), scan finds modules there, and a module is moved there and followed.
TEST_F(CtlProgram, ReachesFindsAndMovesModulesAt43000And56000)
{
    ModuleConfig at43000, at56000;
    // Codes 8 and 9 are 43000 and 56000, as the names table's baud row lists them.
    at43000.baudCode = 8;
    at56000.baudCode = 9;
    at56000.address = 4;
    SimHarness a(at43000), b(at56000);
    const std::string ports = "1=" + a.Link() + ",2=" + b.Link();
    struct Case {
        const char *port, *baud, *station;
        std::string link;
    };
    for (const Case& c : {Case{"1", "43000", "1", a.Link()}, Case{"2", "56000", "4", b.Link()}}) {
        SCOPED_TRACE(c.baud);
        // With --baud the program sets the device to the uncommon rate itself, which RateOfDevice
        // then reads back from the kernel.
        const ProgramRun read = Ctl({"--port", c.port, "--baud", c.baud, "--station", c.station, "get", "id", "baud"}, ports);
        ASSERT_EQ(read.exit, 0) << read.err;
        EXPECT_EQ(read.out, "id 14972\nbaud " + std::string(c.baud) + "\n");
        EXPECT_EQ(RateOfDevice(c.link), std::stoi(c.baud)) << "the device was set to the rate itself";
        // Without --baud the program talks at its default rate, which the module does not hear.
        // Exit 2 is the timeout's code; the short timeout and no retries keep the wait brief.
        const ProgramRun deaf = Ctl({"--port", c.port, "--station", c.station, "--timeout", "200", "--retries", "0", "get", "id"}, ports);
        EXPECT_EQ(deaf.exit, 2) << "heard at 9600: " << deaf.out;
    }

    const ProgramRun scan = Ctl({"--json", "scan"}, ports);
    ASSERT_EQ(scan.exit, 0) << scan.err;
    const QJsonArray found = Json(scan.out).array();
    ASSERT_EQ(found.size(), 2) << scan.out;
    EXPECT_EQ(found[0].toObject()["port"].toInt(), 1);
    EXPECT_EQ(found[0].toObject()["baud"].toInt(), 43000);
    EXPECT_EQ(found[0].toObject()["station"].toInt(), 1);
    EXPECT_EQ(found[1].toObject()["port"].toInt(), 2);
    EXPECT_EQ(found[1].toObject()["baud"].toInt(), 56000);
    EXPECT_EQ(found[1].toObject()["station"].toInt(), 4);

    // Moving a module: the new baud is stored while talking at 43000, the restart brings it into
    // force, and the restart's stderr names the --baud to reach it with. After that the module is
    // heard at 56000, and the device was left at that rate.
    ASSERT_EQ(Ctl({"--port", "1", "--baud", "43000", "set", "baud", "56000"}, ports).exit, 0);
    const ProgramRun restart = Ctl({"--port", "1", "--baud", "43000", "restart"}, ports);
    ASSERT_EQ(restart.exit, 0) << restart.err;
    EXPECT_NE(restart.err.find("--baud 56000"), std::string::npos) << restart.err;
    const ProgramRun moved = Ctl({"--port", "1", "--baud", "56000", "get", "baud"}, ports);
    EXPECT_EQ(moved.out, "56000\n") << moved.err;
    EXPECT_EQ(RateOfDevice(a.Link()), 56000);
}

TEST_F(CtlProgram, ExitCodesSayWhatWentWrong)
{
    SimHarness sim, silent(std::nullopt);
    // Port 3 is a path that does not exist and port 4 a device that is not a terminal; both must
    // fail before any exchange, with code 4.
    const std::string ports = "1=" + sim.Link() + ",2=" + silent.Link() + ",3=/nonexistent/kv31,4=/dev/null";
    const ProgramRun timeout = Ctl({"--port", "2", "--timeout", "100", "get", "id"}, ports);
    EXPECT_EQ(timeout.exit, 2);
    EXPECT_NE(timeout.err.find("timeout"), std::string::npos) << timeout.err;

    // Moving the simulator's clock past 2 s makes the module refuse the reset with an exception,
    // which ends the run with 3, apart from the timeout's 2.
    sim.clockMs += 5000; // the reset key is refused after 2 s
    const ProgramRun refused = Ctl({"--port", "1", "reset"}, ports);
    EXPECT_EQ(refused.exit, 3);
    EXPECT_NE(refused.err.find("illegal data value"), std::string::npos) << refused.err;

    const ProgramRun missing = Ctl({"--port", "3", "get", "id"}, ports);
    EXPECT_EQ(missing.exit, 4);
    EXPECT_NE(missing.err.find("no such device"), std::string::npos) << missing.err;
    const ProgramRun notSerial = Ctl({"--port", "4", "get", "id"}, ports);
    EXPECT_EQ(notSerial.exit, 4);
    EXPECT_NE(notSerial.err.find("/dev/null: not a serial port"), std::string::npos) << notSerial.err;

    const std::string before = sim.LogText();
    // output1 100 is valid but calibration1 200 lies beyond -128..127. The whole set is refused
    // with code 1 before the first write, which the unchanged log shows.
    const ProgramRun invalid = Ctl({"--port", "1", "set", "output1", "100", "calibration1", "200"}, ports);
    EXPECT_EQ(invalid.exit, 1);
    EXPECT_EQ(sim.LogText(), before) << "nothing is written when a value is invalid";
    EXPECT_EQ(Ctl({"frobnicate"}, ports).exit, 1);
    const ProgramRun help = Ctl({"--help"}, ports);
    EXPECT_EQ(help.exit, 0);
    // Each command must begin a line of --help, indented by two spaces.
    for (const char* command : {"ports", "scan", "get", "set", "restart", "reset", "dump", "apply", "watch"})
        EXPECT_NE(help.out.find("\n  " + std::string(command)), std::string::npos) << command;
}

TEST_F(CtlProgram, ACorruptedReplyIsReportedWithItsBytesAndRetried)
{
    Knobs knobs;
    // corruptEvery 1 spoils every reply, so no try succeeds and the run ends with code 2 after all
    // its tries.
    knobs.corruptEvery = 1;
    SimHarness sim(ModuleConfig{}, knobs);
    const ProgramRun run = Ctl({"--port", "1", "--verbose", "--retries", "2", "get", "id"}, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("corrupted reply"), std::string::npos) << run.err;
    // kv31ctl speaks English whatever the locale; the window's pane keeps its own labels.
    EXPECT_NE(run.err.find("received:\n01 03 02 3A 7C"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("发送"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("接收"), std::string::npos) << run.err;
    // Counts how often "sent:\n" occurs; stepping one byte past each match start is enough,
    // because the pattern cannot overlap itself.
    std::size_t sends = 0;
    for (std::size_t at = 0; (at = run.err.find("sent:\n", at)) != std::string::npos; ++at)
        ++sends;
    EXPECT_EQ(sends, 3u) << "one try and two retries";
}

TEST(JsonText, EscapesControlBytesWithFourLowerCaseHexDigitsAndReplacesBytesThatAreNotUtf8)
{
    EXPECT_EQ(JsonText(Json("a\x01\x1F\x7F\"\\\n\t"), true), "\"a\\u0001\\u001f\x7F\\\"\\\\\\n\\t\"");
    EXPECT_EQ(JsonText(Json("\xFF"), true), "\"\xEF\xBF\xBD\"");
}

TEST(JsonText, WritesPlainTextAsItStandsAndEscapesOrReplacesTheRest)
{
    // The sequence cut short, E6 97, is replaced byte by byte with two U+FFFD. A bad byte before
    // plain text leaves that text untouched.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"station 1: read id", R"("station 1: read id")"},
        {"temperature = 23.5\xC2\xB0" "C", "\"temperature = 23.5\xC2\xB0" "C\""}, // UTF-8 as it is
        {R"(a "b" \ c)", R"("a \"b\" \\ c")"},
        {"tab\there\r\n", R"("tab\there\r\n")"},
        {"\x7F\x01", "\"\x7F\\u0001\""},
        {"cut \xE6\x97", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xFF" "a", "\"\xEF\xBF\xBD" "a\""},
    };
    // The same text is checked three ways: appended after existing text, as a JSON string on its
    // own, and as a value inside an object written compactly.
    for (const auto& [text, json] : cases) {
        std::string appended = "x";
        AppendJsonString(appended, text);
        EXPECT_EQ(appended, "x" + json) << text;
        EXPECT_EQ(JsonText(Json(text), true), json) << text;
        EXPECT_EQ(JsonText(Json{{"k", text}}, true), "{\"k\":" + json + "}") << text;
    }
}

TEST(UtcTimestamp, WritesTheMillisecondInIso8601WithFourDigitYearsAndMore)
{
    // The cases cover a leap day, a millisecond below ten padded to three digits (.009), and the
    // last millisecond of four-digit years followed by the first of five-digit ones, which take
    // the extra digit rather than wrapping.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400123, "2000-02-29T00:00:00.123Z"},
        {1778070896789, "2026-05-06T12:34:56.789Z"},
        {1778070896009, "2026-05-06T12:34:56.009Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(UtcTimestamp(ms), text) << ms;
}

// Every JSON document kv31ctl writes, in the layout scripts read: keys in order, four spaces a
// level, every object and array on lines of its own (empty ones too), whole numbers without a
// fraction, one compact line for JSON Lines. {port} stands for the simulated line, {device}
// for the device it leads to; the expected text is a regular expression matched whole.
struct JsonDocumentCase {
    const char* name;
    std::vector<std::string> args;
    std::string out; // on stdout, or with `onStderr` the last line of stderr
    bool onStderr = false;
    int lines = 0;   // >0: only the first lines are compared (a long document's head)
};

class JsonDocuments : public CtlProgram, public testing::WithParamInterface<JsonDocumentCase> {};

TEST_P(JsonDocuments, KeepTheirLayout)
{
    SimHarness sim;
    // The device the simulated link resolves to, put in place of {device} in the patterns; a scan
    // names the link itself, so its pattern uses {port}.
    const std::string device = std::filesystem::canonical(sim.Link()).string();
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // {port} in the arguments becomes the simulated link, so a case can give a device by its
        // path rather than by a port number.
        for (std::size_t at; (at = a.find("{port}")) != std::string::npos;)
            a.replace(at, 6, sim.Link());
        args.push_back(a);
    }
    const ProgramRun run = Ctl(args, "1=" + sim.Link());
    ASSERT_EQ(run.exit, 0) << run.err;
    std::string text = run.out;
    if (GetParam().onStderr) {
        // With onStderr only stderr's last line is kept. The backward search for a newline starts
        // one byte before the end, which skips stderr's own final newline.
        text = run.err.substr(run.err.rfind('\n', run.err.size() - 2) == std::string::npos ? 0 : run.err.rfind('\n', run.err.size() - 2) + 1);
    }
    if (GetParam().lines > 0) {
        std::size_t end = 0;
        // Keeps the first `lines` lines, each with its newline. If the text has fewer lines, end
        // turns npos and substr keeps all of it.
        for (int i = 0; i < GetParam().lines && end != std::string::npos; ++i) {
            end = text.find('\n', end);
            if (end != std::string::npos)
                ++end;
        }
        text = text.substr(0, end);
    }
    std::string pattern = GetParam().out;
    for (std::size_t at; (at = pattern.find("{device}")) != std::string::npos;)
        pattern.replace(at, 8, device);
    for (std::size_t at; (at = pattern.find("{port}")) != std::string::npos;)
        pattern.replace(at, 6, sim.Link());
    // regex_match has to match the whole text, so an extra key or line fails the case even when
    // the expected part is there.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "got:\n" << text << "wanted:\n" << pattern;
}

// In every document the keys come in alphabetical order whatever order the names were asked in
// (get asks id before baud), four spaces a level. The Watch and Stats cases are one compact line
// each. The Ports pattern accepts a comma after the first entry because the machine's own ports
// may follow.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonDocuments,
    testing::Values(
        JsonDocumentCase{"Get", {"--port", "1", "--json", "get", "id", "baud", "parity", "upper1", "temperature"},
                         "\\{\n    \"baud\": 9600,\n    \"id\": 14972,\n    \"parity\": \"none\",\n    \"temperature\": \\d+(\\.\\d)?,\n"
                         "    \"upper1\": 100\n\\}\n"},
        JsonDocumentCase{"GetInVolts", {"--port", "1", "--json", "--unit", "V", "get", "output1"}, "\\{\n    \"output1\": \"0\\.0000V\"\n\\}\n"},
        JsonDocumentCase{"SetWithNothingLeft", {"--port", "1", "--json", "set", "out-upper1", "-12.5"},
                         "\\{\n    \"not_written\": \\[\n    \\],\n    \"ok\": true,\n    \"written\": \\[\n        \"out-upper1\"\n    \\]\n\\}\n"},
        JsonDocumentCase{"Watch", {"--port", "1", "--json", "--count", "2", "--interval", "10", "watch", "id", "upper1"},
                         "(\\{\"id\":14972,\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",\"time_ms\":\\d+,"
                         "\"units\":\\{\\},\"upper1\":100\\}\n){2}"},
        JsonDocumentCase{"Stats", {"--port", "1", "--json", "--stats", "get", "id"},
                         "\\{\"stats\":\\[\\{\"corrupted\":0,\"exceptions\":0,\"line\":\"\\S+\",\"max_ms\":\\d+,\"median_ms\":\\d+,"
                         "\"mismatched\":0,\"replies\":1,\"requests\":1,\"retries\":0,\"timeouts\":0\\}\\]\\}\n",
                         true},
        JsonDocumentCase{"Scan", {"--port", "{port}", "--json", "--rates", "9600", "--parity", "none", "--stop", "1", "scan"},
                         "\\[\n    \\{\n        \"baud\": 9600,\n        \"device\": \"{port}\",\n        \"id\": 14972,\n        \"parity\": \"none\",\n"
                         "        \"port\": 1,\n        \"station\": 1,\n        \"stop\": 1\n    \\}\n\\]\n"},
        // The machine's own ports (ttyS0 at 33, say) follow the simulated one.
        JsonDocumentCase{"Ports", {"--json", "ports"},
                         "\\[\n    \\{\n        \"description\": \"\",\n        \"device\": \"{port}\",\n        \"port\": 1,\n"
                         "        \"state\": \"ok\"\n    \\},?\n",
                         false, 7},
        JsonDocumentCase{"NamesHead", {"--json", "names"},
                         "\\[\n    \\{\n        \"access\": \"read/write\",\n        \"address\": 30,\n        \"at_restart\": true,\n"
                         "        \"function\": 3,\n        \"group\": \\{\n            \"folded\": false,\n            \"id\": \"communication\",\n"
                         "            \"order\": 1,\n            \"title\": \\{\n                \"en\": \"Communication\",\n"
                         "                \"zh\": \"通讯参数\"\n            \\}\n        \\},\n"
                         "        \"help\": \"station address\",\n        \"name\": \"station\",\n        \"order\": 1,\n"
                         "        \"range\": \"1\\.\\.254\",\n        \"ranges\": \\{\n            \"raw\": \\{\n                \"max\": 254,\n"
                         "                \"min\": 1,\n                \"scale\": 1,\n                \"unit\": \"\"\n            \\}\n        \\},\n"
                         "        \"register\": \"holding\",\n        \"texts\": \\{\n            \"en\": \\{\n                \"help\": \"station address\",\n"
                         "                \"label\": \"Station\"\n            \\},\n            \"zh\": \\{\n                \"help\": \"模块的站地址\",\n"
                         "                \"label\": \"站地址\"\n            \\}\n        \\},\n        \"unit\": \"\",\n"
                         "        \"writable\": true\n    \\},\n",
                         false, 41}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- names: the register map ----------------------------------------------------------------

// The display column at which byte `at` of a line stands: UTF-8's continuation bytes take none.
std::size_t ColumnOf(const std::string& line, std::size_t at)
{
    // Counts every byte that is not a continuation byte (10xxxxxx), so ° (C2 B0) takes one column:
    // in "°C", byte 2 stands at column 1.
    return static_cast<std::size_t>(std::count_if(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at),
                                                  [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST_F(CtlProgram, NamesListsEveryNameOnceInAlignedColumns)
{
    // The names table needs no port, so KV31_PORTS is empty.
    const ProgramRun run = Ctl({"names"}, "");
    ASSERT_EQ(run.exit, 0) << run.err;
    std::istringstream lines(run.out);
    std::string heading;
    std::getline(lines, heading);
    // Collapsing the runs of spaces checks the headings and their order without depending on the
    // column widths.
    EXPECT_EQ(std::regex_replace(heading, std::regex(" +"), " "), "NAME ADDRESS FUNCTION ACCESS WRITE UNIT DESCRIPTION VALUES");
    // Each column starts where its heading does, in every row: cells are apart by two spaces
    // at least and hold no two spaces together.
    std::vector<std::size_t> starts;
    const std::regex word("\\S+");
    // Heading starts are byte positions, which equal display columns because the heading is ASCII.
    for (auto it = std::sregex_iterator(heading.begin(), heading.end(), word); it != std::sregex_iterator(); ++it)
        starts.push_back(static_cast<std::size_t>(it->position()));
    ASSERT_EQ(starts.size(), 8u) << heading;
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(0, line.find(' ')));
        std::size_t cell = 0;
        // A cell ends at the first double space and the next starts at the first non-space after
        // it, so a single space inside a cell, as in "03 holding", keeps it one cell. A row with
        // more cells than headings has its extra cells compared to the last start.
        for (std::size_t at = 0; at < line.size(); ++cell) {
            EXPECT_EQ(ColumnOf(line, at), starts[std::min(cell, starts.size() - 1)]) << "cell " << cell << " of: " << line;
            const std::size_t gap = line.find("  ", at);
            at = gap == std::string::npos ? line.size() : line.find_first_not_of(' ', gap);
        }
        // Every row fills all eight cells, so an empty WRITE or UNIT must be shown by something;
        // the rows below use "-".
        EXPECT_EQ(cell, 8u) << line;
    }
    std::vector<std::string> expected;
    for (const Parameter& p : Parameters())
        expected.push_back(p.name);
    // The name is the first cell, up to its first space. Comparing the list to Parameters() checks
    // the count, the order and the spelling at once.
    EXPECT_EQ(names, expected) << "every name of the map, once, in the map's order";
}

// The facts of each kind of name, as a row of the table (columns apart by " | ").
class NamesRow : public CtlProgram, public testing::WithParamInterface<std::string> {};

TEST_P(NamesRow, SaysWhereTheValueIsAndWhatItTakes)
{
    // A local static is built by the first case that runs and reused by the rest, so names is run
    // once for all the rows.
    static const std::string table = Ctl({"names"}, "").out;
    const std::string name = GetParam().substr(0, GetParam().find(' '));
    // A newline before the name and a space after it match only a row whose first cell is exactly
    // that name, not a name that merely contains it.
    const std::size_t at = table.find("\n" + name + " ");
    ASSERT_NE(at, std::string::npos) << name << " in:\n" << table;
    const std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
    // Runs of two spaces or more become " | " and single spaces stay, so each expected string
    // reads cell by cell.
    EXPECT_EQ(std::regex_replace(line, std::regex("  +"), " | "), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamesRow,
    testing::Values("station | 0x001E | 03 holding | read/write | at restart | - | station address | 1..254",
                    "baud | 0x001F | 03 holding | read/write | at restart | baud | the module's rate | "
                    "1200=2 2400=3 4800=4 9600=5 19200=6 38400=7 43000=8 56000=9 57600=10 115200=11",
                    "parity | 0x0023 | 03 holding | read/write | at restart | - | parity | none=0 odd=1 even=2",
                    "stop | 0x0022 | 03 holding | read/write | at restart | bits | stop bits | 1=0 1.5=1 2=2",
                    "id | 0x0021 | 03 holding | read-only | - | - | module ID | 0..65535",
                    "temperature | 0x0020 | 03 holding | read-only | - | °C | module temperature | -3276.8..3276.7",
                    "output2 | 0x01A5 | 03 holding | read/write | at once | counts | value of output 2 | 0..16000 (0..10V, 0..20mA)",
                    "calibration1 | 0x01B8 | 03 holding | read/write | at once | - | full-scale calibration of output 1 | -128..127",
                    "source2 | 0x0209 | 03 holding | read/write | at once | - | input source of output 2 | "
                    "set=0 ch1=1 ch2=2 ch3=3 ch4=4 ch5=5 ch6=6 ch7=7 ch8=8",
                    "sensor-type | 0x00DC | 03 holding | read/write | at once | - | sensor type | "
                    "PT100=0 PT1000=1 K=16 J=17 R=18 S=19 T=20 E=21 B=22 N=23",
                    "value8 | 0x002F | 03 holding | read-only | - | - | physical value of input 8 | -3276.8..3276.7",
                    "raw-input8 | 0x0007 | 04 input | read-only | - | counts | raw reading of input 8, protocol 2 | 0..65535",
                    "input-type1 | 0x00C8 | 03 holding | read/write | at once | - | input type of input 1 | "
                    "0~5V=42 1~5V=44 0~10V=45 2~10V=47 0~20mA=64 4~20mA=66",
                    "lower8 | 0x0057 | 03 holding | read/write | at once | - | lower limit of input 8's physical value | -3276.8..3276.7",
                    "rate1 | 0x0258 | 03 holding | read/write | at once | - | conversion rate of input 1 | "
                    "off=0 8sps=1 16sps=2 32sps=3 64sps=4 128sps=5 250sps=6 475sps=7 860sps=8"),
    [](const testing::TestParamInfo<std::string>& p) {
        std::string name = p.param.substr(0, p.param.find(' '));
        // gtest takes only letters, digits and underscores in a parameter name, so the dashes are
        // dropped: sensor-type becomes sensortype and raw-input8 becomes rawinput8.
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

TEST_F(CtlProgram, NamesInJsonCarryTheSameFactsAsNumbers)
{
    const ProgramRun run = Ctl({"--json", "names"}, "");
    ASSERT_EQ(run.exit, 0) << run.err;
    std::map<std::string, QJsonObject> byName;
    // The map is keyed by name, so a name listed twice collapses into one entry, and the size
    // check below catches it.
    for (const QJsonValue& v : Json(run.out).array())
        byName[v.toObject()["name"].toString().toStdString()] = v.toObject();
    EXPECT_EQ(byName.size(), Parameters().size());
    // A name of each kind, whole: a choice with its codes, a reading of an input register, a
    // limit in tenths, an output in its three units; each in its group, with its texts.
    const auto choice = [](const char* name, int value) { return QJsonObject{{"name", name}, {"value", value}}; };
    // The scale is the value of one count: 10 V / 16000 = 0.000625 and 20 mA / 16000 = 0.00125;
    // tenths have a scale of 0.1.
    const auto range = [](double min, double max, double scale, const char* unit) {
        return QJsonObject{{"min", min}, {"max", max}, {"scale", scale}, {"unit", unit}};
    };
    const auto group = [](const char* id, int order, bool folded, const char* en, const char* zh) {
        return QJsonObject{{"id", id}, {"order", order}, {"folded", folded}, {"title", QJsonObject{{"en", en}, {"zh", zh}}}};
    };
    const auto texts = [](const char* labelEn, const char* helpEn, const char* labelZh, const char* helpZh) {
        return QJsonObject{{"en", QJsonObject{{"label", labelEn}, {"help", helpEn}}}, {"zh", QJsonObject{{"label", labelZh}, {"help", helpZh}}}};
    };
    // Whole objects are compared, so one key too many or too few fails. A choice carries choices
    // and no ranges; the other kinds carry ranges with a raw entry, and outputs V and mA entries
    // as well.
    const std::map<std::string, QJsonObject> expected = {
        {"parity",
         {{"name", "parity"}, {"address", 0x0023}, {"function", 3}, {"register", "holding"}, {"access", "read/write"}, {"writable", true},
          {"at_restart", true}, {"unit", ""}, {"range", "none=0 odd=1 even=2"}, {"help", "parity"},
          {"choices", QJsonArray{choice("none", 0), choice("odd", 1), choice("even", 2)}},
          {"group", group("communication", 1, false, "Communication", "通讯参数")}, {"order", 3},
          {"texts", texts("Parity", "parity", "校验", "校验方式")}}},
        {"raw-input3",
         {{"name", "raw-input3"}, {"address", 2}, {"function", 4}, {"register", "input"}, {"access", "read-only"}, {"writable", false},
          {"at_restart", false}, {"unit", "counts"}, {"range", "0..65535"}, {"help", "raw reading of input 3, protocol 2"},
          {"ranges", QJsonObject{{"raw", range(0, 65535, 1, "counts")}}},
          {"group", group("input3", 7, true, "Input CH3", "输入 CH3")}, {"order", 3},
          {"texts", texts("Live AD value, protocol 2", "raw reading of input 3, protocol 2", "实时AD值 协议2", "输入 3 的原始读数，协议2")}}},
        {"upper2",
         {{"name", "upper2"}, {"address", 0x003D}, {"function", 3}, {"register", "holding"}, {"access", "read/write"}, {"writable", true},
          {"at_restart", false}, {"unit", ""}, {"range", "-3276.8..3276.7"}, {"help", "upper limit of input 2's physical value"},
          {"ranges", QJsonObject{{"raw", range(-3276.8, 3276.7, 0.1, "")}}},
          {"group", group("input2", 6, true, "Input CH2", "输入 CH2")}, {"order", 6},
          {"texts", texts("Physical max", "upper limit of input 2's physical value", "物理量上限", "输入 2 物理量的上限")}}},
        {"power-on2",
         {{"name", "power-on2"}, {"address", 0x01F5}, {"function", 3}, {"register", "holding"}, {"access", "read/write"}, {"writable", true},
          {"at_restart", false}, {"unit", "counts"}, {"range", "0..16000 (0..10V, 0..20mA)"}, {"help", "power-on value of output 2"},
          {"ranges", QJsonObject{{"raw", range(0, 16000, 1, "counts")}, {"V", range(0, 10, 0.000625, "V")}, {"mA", range(0, 20, 0.00125, "mA")}}},
          {"group", group("output2", 3, false, "Output 2 (CH2)", "模拟量输出 CH2")}, {"order", 2},
          {"texts", texts("Power-on value", "power-on value of output 2", "上电值", "输出 2 的上电值")}}},
    };
    for (const auto& [name, object] : expected)
        EXPECT_EQ(byName[name], object) << name << ": " << QJsonDocument(byName[name]).toJson().toStdString();
}

// README.md shows the table as `kv31ctl names` prints it: a new or changed name fails here
// until its output is pasted there.
TEST_F(CtlProgram, TheReadmeCarriesTheNamesTableAsTheProgramPrintsIt)
{
    std::ifstream readme(std::string(KV31_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme) << KV31_SOURCE_DIR;
    std::string table;
    bool found = false;
    // The table is the indented block after the command line. It ends at the first line without
    // four leading spaces, so a blank line inside it would cut the table short.
    for (std::string line; std::getline(readme, line);) {
        if (line == "    $ kv31ctl names") {
            found = true;
        } else if (found) {
            if (line.rfind("    ", 0) != 0)
                break;
            // The four-space indent is stripped, so the text compares directly with what names
            // prints.
            table += line.substr(4) + "\n";
        }
    }
    ASSERT_TRUE(found) << "README.md has no block starting with \"    $ kv31ctl names\"";
    EXPECT_EQ(table, Ctl({"names"}, "").out) << "paste the output of kv31ctl names into README.md";
}

// ---- Registers by address -------------------------------------------------------------------

TEST_F(CtlProgram, RegistersByAddressAreReadAndWrittenAsRawWords)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    // reg:440 is reg:0x01B8 (440 = 0x1B8), calibration1's register, and -5 goes out as 0xFFFB. The
    // 0x1F40 written to output2's register is 8000, which the names read back below.
    const ProgramRun set = Ctl({"--port", "1", "set", "reg:0x01A5", "0x1F40", "reg:440", "-5"}, ports);
    ASSERT_EQ(set.exit, 0) << set.err;
    EXPECT_NE(sim.LogText().find("RX: 01 06 01 A5 1F 40"), std::string::npos) << "function 06 at 0x01A5: " << sim.LogText();
    EXPECT_NE(sim.LogText().find("RX: 01 06 01 B8 FF FB"), std::string::npos) << "-5 as its two's complement: " << sim.LogText();
    EXPECT_EQ(Ctl({"--port", "1", "get", "output2", "calibration1"}, ports).out, "output2 8000\ncalibration1 -5\n");

    // By address the word stays unsigned, so the -5 just written reads as 65531. With a single
    // operand, the value is printed without its name.
    EXPECT_EQ(Ctl({"--port", "1", "get", "reg:0x01B8"}, ports).out, "65531\n") << "one register: the raw word alone";
    // Operands are printed in their canonical form whatever case and base were typed: REG:0x1a5 as
    // reg:0x01A5 and in:7 as in:0x0007.
    const ProgramRun both = Ctl({"--port", "1", "get", "REG:0x1a5", "in:7"}, ports);
    ASSERT_EQ(both.exit, 0) << both.err;
    EXPECT_TRUE(std::regex_match(both.out, std::regex("reg:0x01A5 8000\nin:0x0007 \\d+\n"))) << both.out;
    EXPECT_NE(sim.LogText().find("RX: 01 04 00 07 00 01"), std::string::npos) << "in: reads with function 04: " << sim.LogText();

    const ProgramRun json = Ctl({"--port", "1", "--json", "get", "reg:0x01B8", "in:0x0007"}, ports);
    ASSERT_EQ(json.exit, 0) << json.err;
    const QJsonObject o = Json(json.out).object();
    EXPECT_EQ(o["reg:0x01B8"].toInt(), 65531);
    EXPECT_TRUE(o["in:0x0007"].isDouble()) << json.out;

    const ProgramRun watch = Ctl({"--port", "1", "--count", "1", "watch", "reg:0x01A5"}, ports);
    ASSERT_EQ(watch.exit, 0) << watch.err;
    // A header naming the operand, then one row: the time, the milliseconds since the start, and
    // the raw word.
    EXPECT_TRUE(std::regex_match(watch.out, std::regex("time,time_ms,reg:0x01A5\n[-0-9T:.]+Z,\\d+,8000\n"))) << watch.out;

    // An address the module lacks is its answer, as for a name.
    const ProgramRun lacking = Ctl({"--port", "1", "get", "reg:0x0100"}, ports);
    // The module's exception gives code 3 here as it does for a name, with the message prefixed by
    // the operand.
    EXPECT_EQ(lacking.exit, 3);
    EXPECT_NE(lacking.err.find("reg:0x0100: "), std::string::npos) << lacking.err;
    EXPECT_NE(lacking.err.find("illegal data address"), std::string::npos) << lacking.err;
}

// ---- Values that wait for the module's restart -------------------------------------------------

struct RestartNoteCase {
    const char* name;
    std::vector<std::string> args; // after --port 1
    std::string err;               // all of stderr
    std::string stdinText = {};    // apply -: the settings
};

class RestartNotes : public CtlProgram, public testing::WithParamInterface<RestartNoteCase> {};

TEST_P(RestartNotes, SayWhatTheModuleKeepsUntilItsRestart)
{
    SimHarness sim;
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // apply - reads its settings from stdin, so the case's text is written to a file that becomes
    // the program's input. The process ID in the name keeps parallel runs apart.
    const std::string input = "/tmp/kv31-restart-note-" + std::to_string(::getpid()) + ".ini";
    std::ofstream(input) << GetParam().stdinText;
    const ProgramRun run = RunProgram(KV31CTL_PATH, args, {"KV31_PORTS=1=" + sim.Link(), "XDG_CONFIG_HOME=/tmp/kv31-ctl-test-config"}, {}, input);
    std::remove(input.c_str());
    EXPECT_EQ(run.exit, 0) << run.err;
    // All of stderr is compared, so a case that expects no note fails on any line at all.
    EXPECT_EQ(run.err, GetParam().err);
}

// A note names the value the module keeps only where the exchange proves it: the module answered
// at 9600, station 1 and parity none, so those values are named. A broadcast is not answered and
// names nothing. Setting a value equal to the one in force, or applying with --restart, leaves
// stderr empty.
INSTANTIATE_TEST_SUITE_P(
    Table, RestartNotes,
    testing::Values(
        RestartNoteCase{"Baud", {"set", "baud", "19200"}, "kv31ctl: baud: set to 19200; the module keeps 9600 until its restart (kv31ctl restart)\n"},
        RestartNoteCase{"Station", {"set", "output1", "5V", "station", "5"},
                        "kv31ctl: station: set to 5; the module keeps 1 until its restart (kv31ctl restart)\n"},
        RestartNoteCase{"Parity", {"set", "parity", "even"}, "kv31ctl: parity: set to even; the module keeps none until its restart (kv31ctl restart)\n"},
        // A line at 1 and one at 2 stop bits understand each other: what the module keeps is
        // not known.
        RestartNoteCase{"StopBits", {"set", "stop", "2"}, "kv31ctl: stop: set to 2; it takes effect at the module's restart (kv31ctl restart)\n"},
        RestartNoteCase{"TheValueInForce", {"set", "baud", "9600", "station", "1"}, ""},
        RestartNoteCase{"ABroadcastKnowsNoStation", {"--station", "0", "set", "station", "4"},
                        "kv31ctl: station: set to 4; it takes effect at the module's restart (kv31ctl restart)\n"},
        RestartNoteCase{"ApplyWithoutRestart", {"apply", "-"}, "kv31ctl: baud: set to 38400; the module keeps 9600 until its restart (kv31ctl restart)\n",
                        "output1 = 100\nbaud = 38400\n"},
        RestartNoteCase{"ApplyWithRestart", {"--restart", "apply", "-"}, "", "output1 = 100\nbaud = 38400\n"}),
    [](const testing::TestParamInfo<RestartNoteCase>& p) { return std::string(p.param.name); });

TEST_F(CtlProgram, AValueReadBeforeTheRestartThatBringsItIntoForceIsMarked)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    // parity none is the value already in force and output1 takes effect at once, so only baud and
    // station are pending.
    const ProgramRun set = Ctl({"--port", "1", "--json", "set", "baud", "19200", "station", "5", "parity", "none", "output1", "100"}, ports);
    ASSERT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(Json(set.out).object()["restart_pending"].toObject(), (QJsonObject{{"baud", true}, {"station", true}})) << set.out;

    // Before the restart the module still answers at 9600 and station 1, which is how this get
    // reaches it; the stored values come with a note.
    const ProgramRun before = Ctl({"--port", "1", "get", "station", "baud", "parity", "output1"}, ports);
    ASSERT_EQ(before.exit, 0) << before.err;
    EXPECT_EQ(before.out,
              "station 5 (takes effect at the module's restart)\nbaud 19200 (takes effect at the module's restart)\nparity none\noutput1 100\n");
    const ProgramRun json = Ctl({"--port", "1", "--json", "get", "station", "baud", "output1"}, ports);
    ASSERT_EQ(json.exit, 0) << json.err;
    const QJsonObject o = Json(json.out).object();
    EXPECT_EQ(o["baud"].toInt(), 19200) << "the value field is the value stored";
    EXPECT_EQ(o["station"].toInt(), 5);
    EXPECT_EQ(o["restart_pending"].toObject(), (QJsonObject{{"baud", true}, {"station", true}})) << json.out;

    ASSERT_EQ(Ctl({"--port", "1", "restart"}, ports).exit, 0);
    // After the restart the module is reached at its new rate and station, and nothing is pending
    // any more.
    const ProgramRun after = Ctl({"--port", "1", "--baud", "19200", "--station", "5", "get", "station", "baud"}, ports);
    ASSERT_EQ(after.exit, 0) << after.err;
    EXPECT_EQ(after.out, "station 5\nbaud 19200\n");
    const ProgramRun afterJson = Ctl({"--port", "1", "--baud", "19200", "--station", "5", "--json", "get", "station", "baud"}, ports);
    EXPECT_FALSE(Json(afterJson.out).object().contains("restart_pending")) << afterJson.out;
}

TEST_F(CtlProgram, WatchPrintsCsvLines)
{
    SimHarness sim;
    const ProgramRun run = Ctl({"--port", "1", "--interval", "20", "--count", "3", "watch", "value1", "temperature"}, "1=" + sim.Link());
    ASSERT_EQ(run.exit, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time,time_ms,value1,temperature");
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        // Three commas make the four fields of the header: time, time_ms and the two names.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
        EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,\\d+,"))) << line;
    }
    EXPECT_EQ(rows, 3);
}

// watch --json: every value a number where it is one, outputs in the unit asked for too, with
// the units named apart; the wall-clock time in UTC beside the time from the start.
struct WatchUnitCase {
    const char* unit;
    double output1;      // 3600 counts
    const char* unitName;
};

class WatchJson : public CtlProgram, public testing::WithParamInterface<WatchUnitCase> {};

TEST_P(WatchJson, GivesNumbersWithTheirUnitsApartAndTheTimeOfDay)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    ASSERT_EQ(Ctl({"--port", "1", "set", "output1", "3600"}, ports).exit, 0);
    // The window is widened by a millisecond each way, because the time field is written only to
    // the millisecond.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const ProgramRun run = Ctl({"--port", "1", "--json", "--unit", GetParam().unit, "--count", "1", "watch", "output1", "temperature", "parity"}, ports);
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    ASSERT_EQ(run.exit, 0) << run.err;
    const QJsonObject o = Json(run.out).object();
    ASSERT_TRUE(o["output1"].isDouble()) << run.out;
    // 3600 counts are 3600 × 0.000625 = 2.25 V or 3600 × 0.00125 = 4.5 mA; raw gives the counts
    // themselves, with "counts" as their unit.
    EXPECT_DOUBLE_EQ(o["output1"].toDouble(), GetParam().output1);
    EXPECT_TRUE(o["temperature"].isDouble()) << run.out;
    EXPECT_EQ(o["parity"].toString(), "none") << "a choice stays its word";
    const QJsonObject units = o["units"].toObject();
    EXPECT_EQ(units["output1"].toString().toStdString(), GetParam().unitName) << run.out;
    EXPECT_EQ(units["temperature"].toString().toStdString(), "°C") << run.out;
    // A choice has no unit, so it gets no entry in units.
    EXPECT_FALSE(units.contains("parity")) << run.out;
    const QDateTime time = QDateTime::fromString(o["time"].toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(time.isValid()) << run.out;
    EXPECT_EQ(time.timeSpec(), Qt::UTC) << run.out;
    EXPECT_LE(before, time) << run.out;
    EXPECT_LE(time, after) << run.out;
    EXPECT_TRUE(o["time_ms"].isDouble()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Units, WatchJson,
                         testing::Values(WatchUnitCase{"V", 2.25, "V"}, WatchUnitCase{"mA", 4.5, "mA"}, WatchUnitCase{"raw", 3600, "counts"}),
                         [](const testing::TestParamInfo<WatchUnitCase>& p) { return std::string(p.param.unit); });

// The Windows zip's README.txt (scripts/windows.sh packs it) tells what --help tells: every
// command, every family of names, every exit code, the ports and a first session.
TEST_F(CtlProgram, TheWindowsReadmeTellsWhatTheHelpTells)
{
    std::ifstream in(KV31_SOURCE_DIR "/data/windows/README.txt");
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    ASSERT_FALSE(text.empty());
    const ProgramRun help = Ctl({"--help"}, "");
    ASSERT_EQ(help.exit, 0);
    // Each word the help lists between `from` and `to` (the first group of `pattern`) must
    // begin a line of the readme's own list, followed by `after`; gives how many there were.
    auto eachListed = [&](const std::string& from, const std::string& to, const std::string& pattern, const std::string& after) {
        const auto start = help.out.find(from);
        const std::string part = help.out.substr(start, help.out.find(to, start) - start);
        const std::regex word(pattern);
        int n = 0;
        for (auto it = std::sregex_iterator(part.begin(), part.end(), word); it != std::sregex_iterator(); ++it, ++n)
            EXPECT_TRUE(std::regex_search(text, std::regex("\n  " + (*it)[1].str() + after))) << from << " " << (*it)[1];
        // The number of matches is returned, so a pattern that finds nothing fails the lower bound
        // below instead of passing silently.
        return n;
    };
    // Lower bounds of 13 commands and 9 exit codes keep an emptied or renamed help section from
    // passing by listing nothing.
    EXPECT_GE(eachListed("Commands:", "Options:", "\n  ([a-z]+)", "[ \n]"), 13);
    EXPECT_GE(eachListed("Exit codes:", "commission gives", "[:;] (\\d+)[ \n]", " +[a-z]"), 9);
    for (const Parameter& p : Parameters()) {
        // The family is the name without its trailing digits: output1 gives output and power-on2
        // gives power-on, while a name without digits, such as sensor-type, stays whole.
        const std::string family = p.name.substr(0, p.name.find_last_not_of("0123456789") + 1);
        EXPECT_NE(text.find(family), std::string::npos) << p.name;
    }
    for (const char* part : {"COM3", "--port 3", "--port COM12", "KV31_PORTS", "> kv31ctl scan", "restart", "5V", "mA", "--unit"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

// ---- Facts as data: why a port did not open, a scan's steps, the monitor's records ---------

struct OpenCase {
    const char* name;
    std::string device;
    std::string why; // the reason given
};

class OpenReason : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenReason, IsTheTransportsOwn)
{
    SessionSettings settings;
    settings.port = GetParam().device;
    std::ostringstream err;
    const std::atomic<bool> interrupted{false};
    Session s(settings, err, interrupted, nullptr);
    std::string why;
    // Open returns kPortError and fills why with the reason alone; it writes the same reason, with
    // the program's prefix, to err.
    EXPECT_EQ(s.Open(&why), kPortError);
    EXPECT_EQ(why, GetParam().why);
    EXPECT_EQ(err.str(), "kv31ctl: " + GetParam().why + "\n") << "what the commands print is unchanged";
}

INSTANTIATE_TEST_SUITE_P(Ports, OpenReason,
                         testing::Values(OpenCase{"Missing", "/nonexistent/kv31", "/nonexistent/kv31: no such device"},
                                         OpenCase{"NotSerial", "/dev/null", "/dev/null: not a serial port"}),
                         [](const testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

// The simulator's gateway in this process: a module at station 1 behind an RTU-over-TCP
// listener on the loopback address.
class RtuGateway {
public:
    // The server gets empty settings, a callback that drops each string it is given, and a
    // function that always returns 0; one module with the default configuration is added before it
    // listens.
    RtuGateway()
        : m_server({}, [](const std::string&) {}, [] { return std::int64_t{0}; })
    {
        m_server.Gateway().AddModule(ModuleConfig{});
        std::string bound, error;
        // Port 0 lets the system pick a free port. bound comes back as host and port, and only the
        // text after its last colon is kept; a failure throws, so the test fails in the
        // constructor.
        if (!m_server.Gateway().Listen(tcpgw::Mode::RtuOverTcp, "127.0.0.1:0", bound, error))
            throw std::runtime_error(error);
        address = "rtu+tcp://127.0.0.1:" + bound.substr(bound.rfind(':') + 1);
        // The server runs on its own thread until m_stop is set. m_stop is declared before
        // m_server and m_thread, so it exists before the thread starts.
        m_thread = std::thread([this] { m_server.Run(m_stop); });
    }
    ~RtuGateway()
    {
        // The flag is set first so that Run returns; the join then waits for it before the members
        // are destroyed.
        m_stop = true;
        m_thread.join();
    }
    std::string address;

private:
    std::atomic<bool> m_stop{false};
    Server m_server;
    std::thread m_thread;
};

std::string StepText(const ScanProgress& p)
{
    // A step is compared by its port, its device, its gateway when it has one and its line
    // settings when it has them. A step with none of these gives " on ".
    std::string text = p.port + " on " + p.device;
    if (p.gateway)
        text += " through " + *p.gateway;
    if (p.line)
        text += " at " + kv31::ShortText(*p.line);
    return text;
}

TEST(ScanSteps, TellEachPortsSettingsInTheOrderTriedAndEndWithNothingTried)
{
    ModuleConfig at19200;
    // The serial module answers only at 19200, so every framing at 9600 is tried first, which
    // makes the order of steps visible.
    at19200.baudCode = 6; // 19200
    SimHarness serial(at19200);
    RtuGateway gateway;
    Options o;
    o.port = serial.Link() + "," + gateway.address;
    // Two rates and a single station keep the total fixed: six framings × two rates for the serial
    // port, plus one try through the gateway, gives 13.
    o.rates = {9600, 19200};
    o.stationFrom = 1;
    o.stationTo = 1;
    const std::atomic<bool> interrupted{false};
    std::vector<ScanProgress> steps;
    const ScanResult r = ScanModules(o, interrupted, nullptr, [&](const ScanProgress& p) { steps.push_back(p); });
    ASSERT_EQ(r.found.size(), 2U) << r.found.dump();
    EXPECT_EQ(r.found[0]["baud"], 19200) << r.found.dump();
    EXPECT_EQ(r.found[1]["device"], gateway.address) << r.found.dump();

    // Both ports' threads tell their steps: each port's own come in the order it tries them.
    ASSERT_FALSE(steps.empty());
    std::map<std::string, std::vector<std::string>> tried;
    int done = 0;
    for (const ScanProgress& p : steps) {
        EXPECT_EQ(p.total, 6 * 2 + 1) << "each rate and framing of the serial port, and the gateway";
        // done never goes back, whichever port's thread reports it.
        EXPECT_GE(p.done, done) << StepText(p);
        done = p.done;
        // A step without a port is the closing one, and it is left out of the per-port lists.
        if (p.port.empty())
            continue;
        std::vector<std::string>& seen = tried[p.port];
        // Several steps in a row can report the same setting, so only changes are kept. The serial
        // list ends at 19200 8N1, where the module answered.
        if (seen.empty() || seen.back() != StepText(p))
            seen.push_back(StepText(p));
    }
    const std::string on = serial.Link() + " on " + serial.Link() + " at ";
    EXPECT_EQ(tried[serial.Link()], (std::vector<std::string>{on + "9600 8N1", on + "9600 8N2", on + "9600 8E1", on + "9600 8O1", on + "9600 8E2",
                                                              on + "9600 8O2", on + "19200 8N1"}));
    EXPECT_EQ(tried[gateway.address], (std::vector<std::string>{gateway.address + " on " + gateway.address + " through " + gateway.address}));
    EXPECT_EQ(steps.back().done, steps.back().total);
    EXPECT_EQ(StepText(steps.back()), " on ") << "nothing is tried once every step is done";
    // The closing step's JSON carries only the two counts, with no port or device.
    EXPECT_EQ(ScanProgressJson(steps.back()), Json({{"done", 13}, {"total", 13}}));
}

TEST(ScanSteps, AsServeCarriesThemHoldTheSettingsAsScanJsonGivesAModules)
{
    // The fields are, in order, done, total, port, device, gateway and line settings. A serial
    // step has no gateway and a gateway step no line, and an absent field gets no key.
    ScanProgress serial{3, 12, "1", "/dev/ttyUSB0", std::nullopt, kv31::LineSettings{19200, kv31::Parity::Even, kv31::StopBits::Two}};
    EXPECT_EQ(ScanProgressJson(serial),
              Json({{"done", 3}, {"total", 12}, {"port", "1"}, {"device", "/dev/ttyUSB0"}, {"baud", 19200}, {"parity", "even"}, {"stop", 2}}));
    ScanProgress gateway{0, 1, "3", "tcp://192.0.2.10:502", "tcp://192.0.2.10:502", std::nullopt};
    EXPECT_EQ(ScanProgressJson(gateway),
              Json({{"done", 0}, {"total", 1}, {"port", "3"}, {"device", "tcp://192.0.2.10:502"}, {"gateway", "tcp://192.0.2.10:502"}}));
}

class MonitorRecords : public testing::Test {
protected:
    // The process ID in the directory name keeps parallel runs from sharing the capture.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv31-ctl-monitor-" + std::to_string(::getpid()));
    std::string capture = (dir / "line.pcap").string();
    MonitorRecords()
    {
        std::filesystem::create_directories(dir);
        // An exchange, a reply with a bad CRC, noise, a request left without reply.
        const Bytes readId = Rtu("01 03 00 21 00 01");
        Bytes badReply = Rtu("01 03 02 3A 7C");
        // XOR with 0x5A changes the last byte, which turns the reply into the one with a bad CRC
        // that the comment above describes.
        badReply.back() ^= 0x5A;
        monitor::PcapWriter writer;
        std::string error;
        EXPECT_TRUE(writer.Open(capture, error)) << error;
        // Each frame's time is this base plus the milliseconds beside the frame, converted to
        // microseconds.
        const monitor::TimeUs t = 1'800'000'000'000'000;
        // The two identical frames 12 ms apart are a request and its answer, one exchange. The
        // station 7 request at 700 ms has nothing after it and ends as no reply. {0xFF, 0x00} at
        // 400 ms fits no frame and counts as two noise bytes.
        for (const auto& [bytes, ms] : std::vector<std::pair<Bytes, int>>{{Rtu("01 06 01 A4 04 D2"), 0},
                                                                          {Rtu("01 06 01 A4 04 D2"), 12},
                                                                          {readId, 100},
                                                                          {badReply, 110},
                                                                          {{0xFF, 0x00}, 400},
                                                                          {Rtu("07 03 00 21 00 01"), 700}})
            EXPECT_TRUE(writer.Write(bytes, t + ms * monitor::TimeUs{1000}));
        // The file is closed here so that it is complete before any test reads it.
        EXPECT_TRUE(writer.Close());
    }
    ~MonitorRecords() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::vector<std::string> Env() const { return {"KV31_PORTS=", "XDG_CONFIG_HOME=" + (dir / "config").string()}; }
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(MonitorRecords, ThroughTheCallbackAreWhatMonitorPrints)
{
    Options o;
    o.from = capture;
    o.unit = Unit::Volt;
    const std::atomic<bool> interrupted{false};
    std::vector<Json> records;
    std::vector<MonitorEvent::Kind> others;
    const MonitorEnd end = RunMonitor(MonitorSettingsOf(o), interrupted, [&](const MonitorEvent& e) {
        if (e.kind == MonitorEvent::Kind::Record)
            records.push_back(e.record);
        else
            others.push_back(e.kind);
        return true;
    });
    EXPECT_EQ(end.code, kOk);
    EXPECT_TRUE(end.ran);
    EXPECT_TRUE(others.empty()) << "a capture read whole: records only";
    // Six frames give four records: the exchange, the read with its bad reply, the noise, and the
    // unanswered request.
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0].value("kind", ""), "exchange");
    EXPECT_EQ(records[1].value("kind", ""), "bad reply");
    EXPECT_EQ(records[2].value("kind", ""), "noise");
    EXPECT_EQ(records[3].value("kind", ""), "no reply");
    EXPECT_EQ(records[3].value("station", 0), 7);
    // There are three requests (the exchange's, the read, station 7's) and one good reply. The bad
    // reply counts as a CRC error, not as a reply.
    EXPECT_EQ(end.line.requests, 3);
    EXPECT_EQ(end.line.replies, 1);
    EXPECT_EQ(end.line.noReplies, 1);
    EXPECT_EQ(end.line.crcErrors, 1);
    EXPECT_EQ(end.line.noiseBytes, 2);
    EXPECT_EQ(end.stations.at(7).noReplies, 1);

    // The program's own output must be exactly these records: one compact JSON line each with
    // --json, or the time, two spaces and the record's text without it.
    const ProgramRun json = RunProgram(KV31CTL_PATH, {"--json", "--unit", "V", "--from", capture, "monitor"}, Env());
    ASSERT_EQ(json.exit, 0) << json.err;
    const ProgramRun text = RunProgram(KV31CTL_PATH, {"--unit", "V", "--from", capture, "monitor"}, Env());
    ASSERT_EQ(text.exit, 0) << text.err;
    std::vector<std::string> jsonLines, textLines;
    for (const Json& r : records) {
        jsonLines.push_back(JsonText(r, true));
        textLines.push_back(r.value("time", "") + "  " + r.value("text", ""));
    }
    EXPECT_EQ(Lines(json.out), jsonLines);
    EXPECT_EQ(Lines(text.out), textLines);
    EXPECT_NE(text.err.find("3 requests, 1 replies, 1 without reply, 1 CRC errors, 2 noise bytes"), std::string::npos) << text.err;
}

TEST_F(MonitorRecords, AStationAndACountTellAndCountOnlyWhatTheyLetThrough)
{
    struct Case {
        const char* name;
        std::optional<int> station;
        long count;
        std::vector<std::string> kinds; // of the records told
        long requests, noiseBytes;      // counted on the line
    };
    // Station 1 keeps the exchange and the read, and station 7 the unanswered request; in both,
    // the noise is still counted. With a count of 2 the run stops after the bad reply at 110 ms,
    // before the noise at 400 ms is read.
    for (const Case& c : {Case{"station 1", 1, -1, {"exchange", "bad reply"}, 2, 2}, Case{"station 7", 7, -1, {"no reply"}, 1, 2},
                          Case{"the first two", std::nullopt, 2, {"exchange", "bad reply"}, 2, 0}}) {
        SCOPED_TRACE(c.name);
        Options o;
        o.from = capture;
        o.stationGiven = c.station.has_value();
        o.station = c.station.value_or(1);
        // -1 sets no limit: the station cases get all of their records from the whole capture.
        o.count = c.count;
        const std::atomic<bool> interrupted{false};
        std::vector<std::string> kinds;
        const MonitorEnd end = RunMonitor(MonitorSettingsOf(o), interrupted, [&](const MonitorEvent& e) {
            if (e.kind == MonitorEvent::Kind::Record)
                kinds.push_back(e.record.value("kind", ""));
            return true;
        });
        EXPECT_EQ(end.code, kOk);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(end.line.requests, c.requests);
        EXPECT_EQ(end.line.noiseBytes, c.noiseBytes) << "noise, of no station, is counted unless the count has ended the run";
        EXPECT_EQ(end.stations.size(), 1U) << "only the station of the records told is counted apart";
    }
}

TEST_F(MonitorRecords, ACaptureOrPortThatDoesNotOpenIsToldAsSuchAndEndsTheRun)
{
    struct Case {
        std::string from, port, save;
        int code;
        bool ran;
        std::string why; // a part of the reason
    };
    const std::string missing = (dir / "missing.pcap").string();
    // A capture that does not exist is a usage error and a device that does not exist a port
    // error, and both report ran. A capture that opens but cannot be saved where asked ends with
    // kOutput and ran false.
    for (const Case& c : {Case{missing, "", "", kUsage, true, missing},
                          Case{"", "/nonexistent/kv31", "", kPortError, true, "/nonexistent/kv31: no such device"},
                          Case{capture, "", (dir / "no-such-dir" / "x.pcap").string(), kOutput, false, "no-such-dir"}}) {
        SCOPED_TRACE(c.from + c.port + c.save);
        MonitorSettings settings;
        settings.from = c.from;
        settings.port = c.port;
        settings.save = c.save;
        const std::atomic<bool> interrupted{false};
        std::vector<MonitorEvent> events;
        const MonitorEnd end = RunMonitor(settings, interrupted, [&](const MonitorEvent& e) {
            events.push_back(e);
            return true;
        });
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.ran, c.ran);
        // A failure to open gives exactly one event, Unopened, which carries the reason, and no
        // records.
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].kind, MonitorEvent::Kind::Unopened);
        EXPECT_NE(events[0].why.find(c.why), std::string::npos) << events[0].why;
    }
}

} // namespace
