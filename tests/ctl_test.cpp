// kv31ctl: names and values in-process, then the program against simulated modules.
#include "memory_settings.h"
#include "parameters.h"
#include "port_access.h"
#include "run_program.h"
#include "sim_harness.h"
#include "test_paths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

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
    const Parameter* p = FindParameter(GetParam().parameter);
    ASSERT_NE(p, nullptr);
    std::string error;
    const auto raw = ParseValue(*p, GetParam().text, error);
    EXPECT_EQ(raw, GetParam().raw) << error;
    if (!GetParam().raw) {
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(GetParam().errorHas), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueTest,
    testing::Values(ValueCase{"Station", "station", "7", 7}, ValueCase{"StationZero", "station", "0", std::nullopt, "1..254"},
                    ValueCase{"Station255", "station", "255", std::nullopt}, ValueCase{"StationText", "station", "seven", std::nullopt},
                    ValueCase{"Baud9600", "baud", "9600", 5}, ValueCase{"Baud115200", "baud", "115200", 11},
                    ValueCase{"BaudNotOfTheModule", "baud", "300", std::nullopt},
                    // The module takes 43000 and 56000, but the PC's port cannot open at them:
                    // after the restart nothing could reach the module.
                    ValueCase{"Baud43000ThePcCannotUse", "baud", "43000", std::nullopt, "38400 57600 115200"},
                    ValueCase{"Baud56000ThePcCannotUse", "baud", "56000", std::nullopt, "the PC cannot use"},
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
                    ValueCase{"RawIsReadOnly", "raw-input1", "1", std::nullopt}),
    [](const testing::TestParamInfo<ValueCase>& p) { return p.param.name; });

TEST(Values, FormatsInTheUnitsAUserThinksIn)
{
    EXPECT_EQ(FormatValue(*FindParameter("baud"), 11), "115200");
    EXPECT_EQ(FormatValue(*FindParameter("parity"), 1), "odd");
    EXPECT_EQ(FormatValue(*FindParameter("stop"), 1), "1.5");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8000, Unit::Volt), "5.0000V");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8001, Unit::Volt), "5.0006V");
    EXPECT_EQ(FormatValue(*FindParameter("output1"), 8000, Unit::MilliAmp), "10.0000mA");
    EXPECT_EQ(FormatValue(*FindParameter("calibration1"), 0xFFFB), "-5");
    EXPECT_EQ(FormatValue(*FindParameter("value3"), 0xF800), "error");
    EXPECT_EQ(FormatValue(*FindParameter("value3"), 0xFFFF), "-0.1");
    EXPECT_EQ(FormatValue(*FindParameter("input-type1"), 0x2F), "2~10V");
    EXPECT_EQ(FormatValue(*FindParameter("input-type1"), 0x2B), "unknown(43)");
    EXPECT_EQ(FindParameter("no-such-name"), nullptr);
}

TEST(Values, EveryOutputCountShownInVoltsOrMilliampsIsTypedBackAsTheSameCount)
{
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
    for (const Parameter& p : Parameters()) {
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(names.insert(p.name).second) << "two entries named " << p.name;
        EXPECT_TRUE(registers.insert({p.readFunction, p.reg}).second) << p.name << " names a register another name has";
    }
}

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
    FileAccess fs;
    fs.exists = [](const std::string& d) { return d != "/dev/ttyUSB9"; };
    fs.canReadWrite = [](const std::string& d) { return d != "/dev/ttyUSB0"; };
    fs.group = [](const std::string&) { return std::string("dialout"); };
    const PortCheck denied = ClassifyOpenFailure("/dev/ttyUSB0", fs);
    EXPECT_EQ(denied.state, PortState::NoPermission);
    EXPECT_EQ(denied.group, "dialout");
    EXPECT_NE(PermissionHintEn(denied).find("usermod -aG dialout"), std::string::npos);
    EXPECT_NE(PermissionHintZh(denied).find("/dev/ttyUSB0"), std::string::npos);
    EXPECT_EQ(ClassifyOpenFailure("/dev/ttyUSB1", fs).state, PortState::Busy);
    EXPECT_EQ(ClassifyOpenFailure("/dev/ttyUSB9", fs).state, PortState::Missing);
}

// ---- The program against simulated modules ------------------------------------------------

class CtlProgram : public testing::Test {
protected:
    ProgramRun Ctl(std::vector<std::string> args, const std::string& ports)
    {
        return RunProgram(KV31CTL_PATH, std::move(args), {"KV31_PORTS=" + ports, "XDG_CONFIG_HOME=/tmp/kv31-ctl-test-config"});
    }
    static QJsonDocument Json(const std::string& text)
    {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
        return doc;
    }
};

TEST_F(CtlProgram, SetsAndReadsBackEachKindOfValue)
{
    SimHarness sim;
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
    const ProgramRun volts = Ctl({"--port", "1", "--unit", "V", "get", "output1"}, ports);
    EXPECT_EQ(volts.out, "5.0000V\n");
}

TEST_F(CtlProgram, ApplyWritesLineSettingsLastVerifiesAndRestartsWhenAsked)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    const std::string file = "/tmp/kv31-apply-" + std::to_string(::getpid()) + ".ini";
    std::ofstream(file) << "# commissioning\n[module]\nbaud = 38400\nstation = 3\npower-on2 = 2.5V\ncalibration2 = 4\n";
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
    ModuleConfig fast;
    fast.baudCode = 11; // 115200
    fast.address = 9;
    SimHarness a, silent(std::nullopt), b(fast);
    const std::string ports = "1=" + a.Link() + ",2=" + silent.Link() + ",3=" + b.Link();
    const ProgramRun scan = Ctl({"--json", "scan"}, ports);
    ASSERT_EQ(scan.exit, 0) << scan.err;
    const QJsonArray found = Json(scan.out).array();
    ASSERT_EQ(found.size(), 2) << scan.out;
    EXPECT_EQ(found[0].toObject()["port"].toInt(), 1);
    EXPECT_EQ(found[0].toObject()["baud"].toInt(), 9600);
    EXPECT_EQ(found[0].toObject()["station"].toInt(), 1);
    EXPECT_EQ(found[1].toObject()["port"].toInt(), 3);
    EXPECT_EQ(found[1].toObject()["baud"].toInt(), 115200);
    EXPECT_EQ(found[1].toObject()["station"].toInt(), 9);
    EXPECT_EQ(found[1].toObject()["id"].toInt(), 14972);
    EXPECT_EQ(found[1].toObject()["device"].toString().toStdString(), b.Link());
}

TEST_F(CtlProgram, ExitCodesSayWhatWentWrong)
{
    SimHarness sim, silent(std::nullopt);
    const std::string ports = "1=" + sim.Link() + ",2=" + silent.Link() + ",3=/nonexistent/kv31,4=/dev/null";
    const ProgramRun timeout = Ctl({"--port", "2", "--timeout", "100", "get", "id"}, ports);
    EXPECT_EQ(timeout.exit, 2);
    EXPECT_NE(timeout.err.find("timeout"), std::string::npos) << timeout.err;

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
    const ProgramRun invalid = Ctl({"--port", "1", "set", "output1", "100", "calibration1", "200"}, ports);
    EXPECT_EQ(invalid.exit, 1);
    EXPECT_EQ(sim.LogText(), before) << "nothing is written when a value is invalid";
    EXPECT_EQ(Ctl({"frobnicate"}, ports).exit, 1);
    const ProgramRun help = Ctl({"--help"}, ports);
    EXPECT_EQ(help.exit, 0);
    for (const char* command : {"ports", "scan", "get", "set", "restart", "reset", "dump", "apply", "watch"})
        EXPECT_NE(help.out.find("\n  " + std::string(command)), std::string::npos) << command;
}

TEST_F(CtlProgram, ACorruptedReplyIsReportedWithItsBytesAndRetried)
{
    Knobs knobs;
    knobs.corruptEvery = 1;
    SimHarness sim(ModuleConfig{}, knobs);
    const ProgramRun run = Ctl({"--port", "1", "--verbose", "--retries", "2", "get", "id"}, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("corrupted reply"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("接收: \n01 03 02 3A 7C"), std::string::npos) << run.err;
    std::size_t sends = 0;
    for (std::size_t at = 0; (at = run.err.find("发送:", at)) != std::string::npos; ++at)
        ++sends;
    EXPECT_EQ(sends, 3u) << "one try and two retries";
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
    const std::string device = std::filesystem::canonical(sim.Link()).string();
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        for (std::size_t at; (at = a.find("{port}")) != std::string::npos;)
            a.replace(at, 6, sim.Link());
        args.push_back(a);
    }
    const ProgramRun run = Ctl(args, "1=" + sim.Link());
    ASSERT_EQ(run.exit, 0) << run.err;
    std::string text = run.out;
    if (GetParam().onStderr) {
        text = run.err.substr(run.err.rfind('\n', run.err.size() - 2) == std::string::npos ? 0 : run.err.rfind('\n', run.err.size() - 2) + 1);
    }
    if (GetParam().lines > 0) {
        std::size_t end = 0;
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
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "got:\n" << text << "wanted:\n" << pattern;
}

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
                         "\\{\"id\":14972,\"time_ms\":\\d+,\"upper1\":100\\}\n\\{\"id\":14972,\"time_ms\":\\d+,\"upper1\":100\\}\n"},
        JsonDocumentCase{"Stats", {"--port", "1", "--json", "--stats", "get", "id"},
                         "\\{\"stats\":\\[\\{\"corrupted\":0,\"exceptions\":0,\"line\":\"\\S+\",\"max_ms\":\\d+,\"median_ms\":\\d+,"
                         "\"mismatched\":0,\"replies\":1,\"requests\":1,\"retries\":0,\"timeouts\":0\\}\\]\\}\n",
                         true},
        JsonDocumentCase{"Scan", {"--port", "{port}", "--json", "--rates", "9600", "--parity", "none", "--stop", "1", "scan"},
                         "\\[\n    \\{\n        \"baud\": 9600,\n        \"device\": \"{port}\",\n        \"id\": 14972,\n        \"parity\": \"none\",\n"
                         "        \"port\": 1,\n        \"station\": 1,\n        \"stop\": 1\n    \\}\n\\]\n"},
        // The machine's own ports (ttyS0 at 33, say) follow the simulated one.
        JsonDocumentCase{"Ports", {"--json", "ports"},
                         "\\[\n    \\{\n        \"device\": \"{port}\",\n        \"port\": 1,\n        \"state\": \"ok\"\n    \\},?\n", false, 6},
        JsonDocumentCase{"NamesHead", {"--json", "names"},
                         "\\[\n    \\{\n        \"access\": \"read-write\",\n        \"address\": 30,\n        \"at_restart\": true,\n"
                         "        \"function\": 3,\n        \"help\": \"station address, 1\\.\\.254 \\(at restart\\)\",\n        \"name\": \"station\",\n"
                         "        \"range\": \\[\n            1,\n            254\n        \\],\n        \"unit\": \"\",\n        \"writable\": true\n    \\},\n",
                         false, 15}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(CtlProgram, WatchPrintsCsvLines)
{
    SimHarness sim;
    const ProgramRun run = Ctl({"--port", "1", "--interval", "20", "--count", "3", "watch", "value1", "temperature"}, "1=" + sim.Link());
    ASSERT_EQ(run.exit, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time_ms,value1,temperature");
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 2) << line;
    }
    EXPECT_EQ(rows, 3);
}

} // namespace
