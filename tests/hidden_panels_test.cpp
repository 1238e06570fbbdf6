// The hidden panels: output limits and source, input configuration and live readings, driven
// through their form names.
#include "command_cases.h"

namespace {

using namespace kv31;

// ---- Requests ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Panels, RequestTest,
    testing::Values(
        // Output limits and source.
        RequestCase{"SourceCh3OnCh1", Select({{"DACch", 0}, {"DACOUT_Type1", 3}}), "Command18", "01 06 02 08 00 03", 0},
        RequestCase{"SourceRead", Select({{"DACch", 1}}), "Command19", "01 03 02 09 00 01", 28},
        RequestCase{"Upper100OnCh2", Select({{"DACch", 1}}, {{"ADCOUT1_H", "100"}}), "Command16", "01 06 02 1D 03 E8", 0},
        RequestCase{"UpperLosesItsTenths", Select({{"DACch", 0}}, {{"ADCOUT1_H", "12.3"}}), "Command16", "01 06 02 1C 00 78", 0},
        RequestCase{"UpperRead", Select({{"DACch", 0}}), "Command17", "01 03 02 1C 00 01", 32},
        RequestCase{"LowerMinus5", Select({{"DACch", 0}}, {{"ADCOUT1_L", "-5"}}), "Command53", "01 06 02 30 FF CE", 0},
        RequestCase{"LowerRead", Select({{"DACch", 1}}), "Command15", "01 03 02 31 00 01", 33},
        // Input configuration.
        RequestCase{"InputTypeReadCh3", Select({{"CHx", 2}}), "Command40", "01 03 00 CA 00 01", 21},
        RequestCase{"InputType4to20mA", Select({{"CHx", 0}, {"Analog_type1", 5}}), "Command41", "01 06 00 C8 00 42", 0},
        RequestCase{"InputTypeAllChannels", Select({{"Analog_type1", 5}}), "Command24",
                    "01 10 00 C8 00 08 10 00 42 00 42 00 42 00 42 00 42 00 42 00 42 00 42", 0},
        RequestCase{"SensorTypeNAtStation2", Select({{"Array_type", 9}, {"CHx", 4}}, {{"Slaveaddr", "2"}}), "Command26",
                    "02 06 00 DC 00 17", 0},
        RequestCase{"SensorTypeReadNeedsNoChannel", None, "Command27", "01 03 00 DC 00 01", 20},
        RequestCase{"UpperLimitMinus12", Select({{"CHx", 0}}, {{"Conversion_H", "-12"}}), "Command50", "01 06 00 3C FF 88", 0},
        RequestCase{"LowerLimitHalfToEven", Select({{"CHx", 7}}, {{"Conversion_L", "12.5"}}), "Command48", "01 06 00 57 00 78", 0},
        RequestCase{"LimitAtTheEdge", Select({{"CHx", 0}}, {{"Conversion_H", "-3276"}}), "Command50", "01 06 00 3C 80 08", 0},
        RequestCase{"UpperLimitRead", Select({{"CHx", 0}}), "Command51", "01 03 00 3C 00 01", 54},
        RequestCase{"LowerLimitRead", Select({{"CHx", 7}}), "Command49", "01 03 00 57 00 01", 55},
        RequestCase{"Rate860", Select({{"CHx", 1}, {"CV_EN", 8}}), "Command42", "01 06 02 59 00 08", 0},
        RequestCase{"RateAllChannels", Select({{"CV_EN", 2}}), "Command32",
                    "01 10 02 58 00 08 10 00 02 00 02 00 02 00 02 00 02 00 02 00 02 00 02", 0},
        RequestCase{"RateRead", Select({{"CHx", 1}}), "Command43", "01 03 02 59 00 01", 56},
        RequestCase{"SensorOnSameRegister", Select({{"CHx", 1}, {"Sensor_EN", 1}}), "Command45", "01 06 02 59 00 01", 0},
        RequestCase{"SensorEnableRead", Select({{"CHx", 1}}), "Command44", "01 03 02 59 00 01", 57},
        RequestCase{"DisplayModeCh8", Select({{"CHx", 7}, {"disp_m", 1}}), "Command35", "01 06 01 1F 00 01", 0},
        RequestCase{"DisplayModeAllChannels", Select({{"disp_m", 0}}), "Command33", "01 10 01 18 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0},
        RequestCase{"DisplayModeRead", Select({{"CHx", 7}}), "Command34", "01 03 01 1F 00 01", 22},
        // Live readings.
        RequestCase{"Ch1Value", None, "Command8", "01 03 00 28 00 01", 2},
        RequestCase{"Ch5Value", None, "Command31", "01 03 00 2C 00 01", 11},
        RequestCase{"Ch8Value", None, "Command28", "01 03 00 2F 00 01", 14},
        RequestCase{"AllValues", None, "Command12", "01 03 00 28 00 08", 6},
        RequestCase{"Temperature", None, "Command25", "01 03 00 20 00 01", 8},
        RequestCase{"RawProtocol1Ch2", Select({{"CHx", 1}}), "Command47", "01 03 00 01 00 01", 60},
        RequestCase{"RawProtocol2Ch2", Select({{"CHx", 1}}), "Command46", "01 04 00 01 00 01", 61},
        RequestCase{"RawZoltexCh2", Select({{"CHx", 1}}), "Command52", "01 03 01 91 00 01", 62}),
    [](const testing::TestParamInfo<RequestCase>& p) { return p.param.name; });

// With both channel lists set and every panel list and field filled, pressing each read button
// with no reply yet must empty the lists (index -1), set the fields to a single space and put
// "---" in MAV. The two exceptions, Sensor_EN and NtcTemp, are checked last.
TEST_F(CommandsTest, ReadButtonsBlankOrClearWhatThePartsSay)
{
    // Select takes list indexes first and field texts second and returns a setter, applied here to
    // the form directly rather than through a case table.
    Select({{"DACch", 0}, {"CHx", 0}, {"DACOUT_Type1", 2}, {"Analog_type1", 1}, {"CV_EN", 1}, {"disp_m", 1}, {"Sensor_EN", 1}},
           {{"ADCOUT1_H", "1"}, {"ADCOUT1_L", "1"}, {"Conversion_H", "1"}, {"Conversion_L", "1"}, {"NtcTemp", "26.5"},
            {"CH3", "9"}, {"CH_data16BitX2", "7"}})(form);
    // Every button is pressed in turn and no reply is fed, so each blanking checked below happens
    // when the request goes out, not when a reply is decoded.
    for (const char* b : {"Command19", "Command17", "Command15", "Command40", "Command51", "Command49", "Command43", "Command44",
                          "Command34", "Command25", "Command10", "Command46"})
        Press(b);
    // These four lists belong to the source, input-type, rate and display reads.
    for (const char* list : {"DACOUT_Type1", "Analog_type1", "CV_EN", "disp_m"})
        EXPECT_EQ(form.ListIndex(list), -1) << list;
    // A blanked field holds one space, not an empty string.
    for (const char* field : {"ADCOUT1_H", "ADCOUT1_L", "Conversion_H", "Conversion_L", "CH3", "CH_data16BitX2"})
        EXPECT_EQ(form.Text(field), " ") << field;
    // MAV is emptied by the raw reading in this list (Command46), just as it is before any raw
    // reply arrives.
    EXPECT_EQ(form.Text("MAV"), "---");
    // The sensor-enable read shares its register with the rate read, and it alone leaves its list
    // as it was.
    EXPECT_EQ(form.ListIndex("Sensor_EN"), 1) << "the sensor-enable read keeps the old selection";
    EXPECT_EQ(form.Text("NtcTemp"), "26.5") << "the temperature read does not blank its field";
}

// ---- Refusals ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Panels, RefusalTest,
    testing::Values(
        RefusalCase{"SourceNoEntry", Select({{"DACch", 0}}), "Command18", "请先选择\n", 99},
        RefusalCase{"SourceNoChannel", Select({{"DACOUT_Type1", 1}}), "Command18", "请先选择通道\n", 99},
        RefusalCase{"SourceReadNoChannel", None, "Command19", "请先选择通道\n", 99},
        RefusalCase{"UpperNoChannel", Select({}, {{"ADCOUT1_H", "1"}}), "Command16", "请先选择通道\n", 0},
        RefusalCase{"LowerReadNoChannel", None, "Command15", "请先选择通道\n", 99},
        RefusalCase{"UpperNotANumber", Select({{"DACch", 0}}, {{"ADCOUT1_H", "1e3"}}), "Command16", "请先输入数值\n", 0},
        RefusalCase{"LowerDoesNotFit", Select({{"DACch", 0}}, {{"ADCOUT1_L", "-3276.6"}}), "Command53", "数据超范围（-3276~3276）", 0},
        RefusalCase{"UpperDoesNotFit", Select({{"DACch", 1}}, {{"ADCOUT1_H", "3277"}}), "Command16", "数据超范围（-3276~3276）", 0},
        RefusalCase{"InputTypeReadSetsItsCodeFirst", None, "Command40", "请先选择通道", 21},
        RefusalCase{"UpperLimitReadSetsItsCodeFirst", None, "Command51", "请先选择通道", 54},
        RefusalCase{"LowerLimitReadSetsItsCodeFirst", None, "Command49", "请先选择通道", 55},
        RefusalCase{"RateReadSetsItsCodeFirst", None, "Command43", "请先选择通道", 56},
        RefusalCase{"SensorReadSetsItsCodeFirst", None, "Command44", "请先选择通道", 57},
        RefusalCase{"DisplayReadChecksFirst", None, "Command34", "请先选择通道", 99},
        RefusalCase{"InputTypeChannelCheckedFirst", None, "Command41", "请先选择通道", 99},
        RefusalCase{"InputTypeNoEntry", Select({{"CHx", 0}}), "Command41", "请先选择\n", 99},
        RefusalCase{"SensorTypeNoEntry", None, "Command26", "请先选择\n", 99},
        RefusalCase{"LimitValueBeforeChannel", Select({}, {{"Conversion_H", "4000"}}), "Command50", "数据超范围（-3276~3276）", 0},
        RefusalCase{"LimitNoChannel", Select({}, {{"Conversion_L", "4"}}), "Command48", "请先选择通道", 0},
        RefusalCase{"LimitEmpty", Select({{"CHx", 0}}), "Command48", "请先输入数值\n", 0},
        RefusalCase{"RateNoEntry", Select({{"CHx", 0}}), "Command42", "请先选择\n", 0},
        RefusalCase{"SensorNoEntry", Select({{"CHx", 0}}), "Command45", "请先选择\n", 0},
        RefusalCase{"DisplayNoMode", Select({{"CHx", 0}}), "Command35", "请先选择模式\n", 0},
        RefusalCase{"AllInputTypesNoType", None, "Command24", "请先选择类型\n", 0},
        RefusalCase{"AllRatesNoType", None, "Command32", "请先选择类型\n", 0},
        RefusalCase{"AllDisplayModesNoType", None, "Command33", "请先选择类型\n", 0},
        RefusalCase{"RawProtocol1NoChannel", None, "Command47", "请先选择通道", 60},
        RefusalCase{"RawProtocol2NoChannel", None, "Command46", "请先选择通道", 61},
        RefusalCase{"RawZoltexNoChannel", None, "Command52", "请先选择通道", 62}),
    [](const testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

// Command52 with no channel is refused (RawZoltexNoChannel), yet the field it fills and MAV are
// cleared anyway.
TEST_F(CommandsTest, ARefusedRawReadingStillBlanksItsFieldAndMav)
{
    // The field is given a value first, so the blank seen afterwards can only come from the
    // refused press.
    form.SetText("CH_data16BitZX", "123");
    Press("Command52");
    EXPECT_EQ(form.Text("CH_data16BitZX"), " ");
    EXPECT_EQ(form.Text("MAV"), "---");
}

// ---- Decoding ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Panels, DecodeTest,
    testing::Values(
        DecodeCase{"SourceCh8", None, "Command19", "01 03 02 00 08", "DACOUT_Type1", "8"},
        DecodeCase{"SourceWithoutEntry", None, "Command19", "01 03 02 00 09", "DACOUT_Type1", "-1"},
        DecodeCase{"UpperMinus5", None, "Command17", "01 03 02 FF CE", "ADCOUT1_H", "-5"},
        DecodeCase{"LowerTenths", None, "Command15", "01 03 02 03 E9", "ADCOUT1_L", "100.1"},
        DecodeCase{"InputType2to10V", None, "Command40", "01 03 02 00 2F", "Analog_type1", "3"},
        DecodeCase{"InputTypeHighByteIgnored", None, "Command40", "01 03 02 01 2F", "Analog_type1", "3"},
        DecodeCase{"InputTypeOutsideTheTable", None, "Command40", "01 03 02 00 2B", "Analog_type1", "-1"},
        DecodeCase{"SensorTypeE", None, "Command27", "01 03 02 00 15", "Array_type", "7"},
        DecodeCase{"SensorTypeOutsideTheTable", Select({{"Array_type", 2}}), "Command27", "01 03 02 00 05", "Array_type", "-1"},
        DecodeCase{"RateWithoutEntry", None, "Command43", "01 03 02 00 09", "CV_EN", "-1"},
        DecodeCase{"Rate16SPS", None, "Command43", "01 03 02 00 02", "CV_EN", "2"},
        DecodeCase{"SensorEnableKeepsItsSelection", Select({{"Sensor_EN", 1}}), "Command44", "01 03 02 00 02", "Sensor_EN", "1"},
        DecodeCase{"SensorEnableOff", Select({{"Sensor_EN", 1}}), "Command44", "01 03 02 00 00", "Sensor_EN", "0"},
        DecodeCase{"DisplayPhysical", None, "Command34", "01 03 02 00 01", "disp_m", "1"},
        DecodeCase{"LimitMinus12", None, "Command51", "01 03 02 FF 88", "Conversion_H", "-12"},
        DecodeCase{"LimitMost", None, "Command51", "01 03 02 7F FF", "Conversion_H", "3276.7"},
        DecodeCase{"LimitLeast", None, "Command49", "01 03 02 80 00", "Conversion_L", "-3276.8"},
        DecodeCase{"LimitTenths", None, "Command49", "01 03 02 04 D2", "Conversion_L", "123.4"},
        DecodeCase{"Ch1Value", None, "Command8", "01 03 02 00 EB", "CH1", "23.5"},
        DecodeCase{"Ch1Error", None, "Command8", "01 03 02 F8 00", "CH1", "错误"},
        DecodeCase{"Ch1MinusATenth", None, "Command8", "01 03 02 FF FF", "CH1", "-0.1"},
        DecodeCase{"Ch6Value", None, "Command30", "01 03 02 00 FA", "CH6", "25"},
        DecodeCase{"Temperature", None, "Command25", "01 03 02 01 0E", "NtcTemp", "27"},
        DecodeCase{"TemperatureError", None, "Command25", "01 03 02 F8 00", "NtcTemp", "错误"},
        DecodeCase{"RawShownUnsigned", None, "Command47", "01 03 02 FF FF", "CH_data16Bit", "65535"},
        DecodeCase{"RawWithoutTypeKeepsMav", None, "Command46", "01 04 02 7F FF", "MAV", "---"},
        DecodeCase{"RawProtocol1Volts", Select({{"Analog_type1", 0}}), "Command47", "01 03 02 7F FF", "MAV", "0.000V"},
        DecodeCase{"RawZoltexFaultShowsTheNumberToo", Select({{"Analog_type1", 5}}), "Command52", "01 03 02 7F F0",
                   "CH_data16BitZX", "32752"},
        DecodeCase{"RawZoltexFault", Select({{"Analog_type1", 5}}), "Command52", "01 03 02 7F F0", "MAV", "开路"}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.name; });

// One reply to the all-values read carries eight words; each is turned into text on its own, so an
// error mark in one word leaves its neighbours as plain readings.
TEST_F(CommandsTest, AllEightValuesAreJudgedOneByOne)
{
    Press("Command12");
    // The byte count 0x10 is 16, eight 16-bit words. Traced word by word: 0x00EB = 235 gives 23.5,
    // 0x00FA = 250 gives 25, 0xF800 gives the error text, 0xFFFF = -1 gives -0.1, 0x0000 gives 0,
    // 0x010E = 270 gives 27, 0x7FFF = 32767 gives 3276.7 and 0x8000 = -32768 gives -3276.8.
    Reply(Rtu("01 03 10 00 EB 00 FA F8 00 FF FF 00 00 01 0E 7F FF 80 00"));
    const std::vector<std::string> expected = {"23.5", "25", "错误", "-0.1", "0", "27", "3276.7", "-3276.8"};
    // CH1 through CH8 are built from the loop index, so expected[n] belongs to field CH(n+1).
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(form.Text("CH" + std::to_string(n + 1)), expected[static_cast<std::size_t>(n)]) << n;
}

// The three raw readings (Command47, Command46 and Command52) write MAV in turn, but each keeps
// its own number field.
TEST_F(CommandsTest, MavIsSharedByTheThreeRawReadings)
{
    // The first channel is chosen, plus input type 2, whose protocol-1 rows span -10 V to 10 V.
    Select({{"CHx", 0}, {"Analog_type1", 2}})(form);
    Press("Command47");
    // Under protocol 1, 0xFFFF = 65535 is the top of the type-2 range, so it reads 10.000V.
    Reply(Rtu("01 03 02 FF FF"));
    EXPECT_EQ(form.Text("MAV"), "10.000V");
    // Pressing the protocol-2 read resets MAV to "---" before its reply comes in.
    Press("Command46");
    EXPECT_EQ(form.Text("MAV"), "---");
    // Protocol 2 maps the whole raw range, so raw 0 at type 2 is the bottom of its range, 0.000V.
    Reply(Rtu("01 04 02 00 00"));
    EXPECT_EQ(form.Text("MAV"), "0.000V");
    // CH_data16Bit belongs to protocol 1; the protocol-2 reply fills CH_data16BitX2 and leaves
    // this field alone.
    EXPECT_EQ(form.Text("CH_data16Bit"), "65535") << "each raw field keeps its own value";
}

// ---- Conversions ------------------------------------------------------------------------

struct MavCase {
    // Which raw reading's conversion to use.
    RawProtocol protocol;
    // Input-type list index, 0 through 5 in the table below.
    int type;
    // The unsigned 16-bit value read from the module.
    unsigned u;
    const char* text; // nullptr: MAV keeps "---"
};

std::string Show(const std::optional<std::string>& t)
{
    return t ? *t : "<none>";
}

// Protocol 1 counts bipolar rows from a zero at 32767; protocol 2 maps the whole range;
// Zoltex marks faults only in the live-zero ranges.
TEST(MavConversion, EveryProtocolTypeAndRawValue)
{
    // Worked rows: protocol 1 type 0 gives -5.000V at 0, 0.000V at 32767 and 5.000V at 65535;
    // protocol 2 type 1 gives 3.000V at 32767. Under Zoltex, raw 0x7FF0 gives a fault text at
    // types 1 and 5 but 3.275V at type 0, and raw 0x7FFF gives fault texts at types 3 and 5 but
    // 32.767 at types 2 and 4. In this table, fault texts appear only for types 1, 3 and 5.
    const MavCase cases[] = {
        {RawProtocol::One, 0, 32767, "0.000V"},     {RawProtocol::One, 0, 65535, "5.000V"},
        {RawProtocol::One, 0, 0, "-5.000V"},        {RawProtocol::One, 1, 0, "1.000V"},
        {RawProtocol::One, 1, 65535, "5.000V"},     {RawProtocol::One, 2, 65535, "10.000V"},
        {RawProtocol::One, 2, 0, "-10.000V"},       {RawProtocol::One, 3, 65535, "10.000V"},
        {RawProtocol::One, 4, 0, "-19.999mA"},      {RawProtocol::One, 4, 49151, "10.000mA"},
        {RawProtocol::One, 5, 0, "4.000mA"},        {RawProtocol::One, 5, 65535, "20.000mA"},
        {RawProtocol::Two, 0, 65535, "5.000V"},     {RawProtocol::Two, 0, 0, "0.000V"},
        {RawProtocol::Two, 1, 32767, "3.000V"},     {RawProtocol::Two, 2, 65535, "10.000V"},
        {RawProtocol::Two, 3, 0, "2.000V"},         {RawProtocol::Two, 4, 65535, "20.000mA"},
        {RawProtocol::Two, 5, 0, "4.000mA"},        {RawProtocol::Two, 5, 65535, "20.000mA"},
        {RawProtocol::Zoltex, 5, 10000, "12.000mA"}, {RawProtocol::Zoltex, 5, 0x7FF0, "开路"},
        {RawProtocol::Zoltex, 5, 0x7FFF, "短路"},    {RawProtocol::Zoltex, 3, 5000, "6.000V"},
        {RawProtocol::Zoltex, 3, 0x7FFF, "超限"},    {RawProtocol::Zoltex, 1, 0x7FF0, "开路"},
        {RawProtocol::Zoltex, 1, 50000, "5.000V"},   {RawProtocol::Zoltex, 0, 50000, "5.000V"},
        {RawProtocol::Zoltex, 0, 0x7FF0, "3.275V"},  {RawProtocol::Zoltex, 2, 0x7FFF, "32.767V"},
        {RawProtocol::Zoltex, 4, 20000, "20.000mA"}, {RawProtocol::Zoltex, 4, 0x7FFF, "32.767mA"},
    };
    // The protocol is streamed as an int so a failing row names all three inputs.
    for (const MavCase& c : cases)
        EXPECT_EQ(Show(MavText(c.protocol, c.type, c.u)), c.text)
            << "protocol " << static_cast<int>(c.protocol) << " type " << c.type << " raw " << c.u;
}

// With no input type (-1), or an index past the six table entries (6), no text is produced, and
// MAV then stays "---" as in RawWithoutTypeKeepsMav.
TEST(MavConversion, NoInputTypeGivesNothing)
{
    EXPECT_FALSE(MavText(RawProtocol::One, -1, 0));
    EXPECT_FALSE(MavText(RawProtocol::Zoltex, 6, 0));
}

// Each list index maps to a device code and back, and values outside either table leave the output
// as it was or yield -1.
TEST(CodeTables, BothWaysAndOutsideTheTables)
{
    // Every list index must survive the trip to a code and back; for example, the analog index 5
    // gives code 0x42 in the request table, and code 0x2F decodes to index 3.
    for (std::uint8_t i = 0; i < kAnalogTypeCodes.size(); ++i) {
        // 0xEE and 99 are starting values, so a conversion that wrote nothing would show up as a
        // mismatch.
        std::uint8_t code = 0xEE;
        Analog_ListIndex_to_type(i, code);
        std::int16_t back = 99;
        Analog_type_to_ListIndex(code, back);
        EXPECT_EQ(back, i);
    }
    // The sensor table is walked the same way; in the case tables, index 9 gives code 0x17 and
    // code 0x15 decodes to index 7.
    for (std::uint8_t i = 0; i < kSensorTypeCodes.size(); ++i) {
        std::uint8_t code = 0xEE;
        ListIndex_to_type(i, code);
        std::int16_t back = 99;
        type_to_ListIndex(code, back);
        EXPECT_EQ(back, i);
    }
    // Indexes past the tables (6 for analog, 10 for sensor) must leave the code untouched; 0x77 is
    // there only to show that nothing was written.
    std::uint8_t unchanged = 0x77;
    Analog_ListIndex_to_type(6, unchanged);
    ListIndex_to_type(10, unchanged);
    EXPECT_EQ(unchanged, 0x77);
    // Unknown codes overwrite the index with -1 rather than leave it; 0x2B and 0x05 are the codes
    // used by the decode cases InputTypeOutsideTheTable and SensorTypeOutsideTheTable.
    std::int16_t index = 5;
    Analog_type_to_ListIndex(0x2B, index);
    EXPECT_EQ(index, -1);
    index = 5;
    type_to_ListIndex(0x05, index);
    EXPECT_EQ(index, -1);
}

} // namespace
