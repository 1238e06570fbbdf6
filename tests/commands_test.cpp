/*
 * Drives the command buttons by name through the CommandsTest fixture and checks them against
 * tables: the request bytes a press writes and the pending code it leaves, the messages that
 * refuse a press, and how a read's reply lands in a form control. Each case fills the FakeForm,
 * presses a button found in the ButtonTable, then compares Sent() or feeds Reply(Rtu(...)); the
 * tables give frames without CRC. Separate tests cover fields blanked before a read, the reset
 * echo and its message box, check-box captions, the baud list's index 8, and number text under a
 * comma-decimal locale.
 */
#include "command_cases.h"
#include "numbers.h"

#include <clocale>
#include <functional>

namespace {

// ---- Requests ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Buttons, RequestTest,
    testing::Values(
        RequestCase{"Baud9600", [](FakeForm& f) { f.SetListIndex("bt", 5); }, "Command6", "01 06 00 1F 00 05", 0},
        RequestCase{"BaudNotSupportedEntry", [](FakeForm& f) { f.SetListIndex("bt", 1); }, "Command6", "01 06 00 1F 00 01", 0},
        RequestCase{"BaudRead", None, "Command7", "01 03 00 1F 00 01", 10},
        RequestCase{"ParityEven", [](FakeForm& f) { f.SetListIndex("usart_PS", 2); }, "Command60", "01 06 00 23 00 02", 0},
        RequestCase{"ParityRead", None, "Command57", "01 03 00 23 00 01", 51},
        RequestCase{"StopTwo", [](FakeForm& f) { f.SetListIndex("usart_stop", 2); }, "Command64", "01 06 00 22 00 02", 0},
        RequestCase{"StopRead", None, "Command65", "01 03 00 22 00 01", 50},
        RequestCase{"Address300", [](FakeForm& f) { f.SetText("fhGPRSaddr", "300"); }, "Command21", "01 06 00 1E 01 2C", 0},
        RequestCase{"AddressHalfToEven", [](FakeForm& f) { f.SetText("fhGPRSaddr", "2.5"); }, "Command21", "01 06 00 1E 00 02", 0},
        RequestCase{"AddressRead", None, "Command20", "01 03 00 1E 00 01", 9},
        RequestCase{"Broadcast", [](FakeForm& f) { f.SetText("Slaveaddr", "0"); }, "Command58", "00 03 00 21 00 01", 15},
        RequestCase{"Reset", None, "Command22", "01 06 01 09 A5 5A", 7},
        RequestCase{"Restart", None, "Command59", "01 06 00 25 5A A5", 0},
        RequestCase{"OutputRaw", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("DAC1", "16000"); },
                    "Command13", "01 06 01 A4 3E 80", 0},
        RequestCase{"OutputVolts",
                    [](FakeForm& f) { f.SetListIndex("DACch", 1); f.controls["AD_OR_MA"].checked = true; f.SetText("DAC1", "5"); },
                    "Command13", "01 06 01 A5 1F 40", 0},
        RequestCase{"PowerOnMilliamps",
                    [](FakeForm& f) {
                        // With both boxes checked the field is in milliamps. 16000 counts read
                        // back as 20 mA, which is 800 counts per mA, so 4 mA gives 3200 (0x0C80),
                        // written to 0x01F4 for channel 0.
                        f.SetListIndex("DACch", 0);
                        f.controls["AD_OR_MA"].checked = true;
                        f.controls["V_OR_I"].checked = true;
                        f.SetText("init_data", "4");
                    },
                    "Command37", "01 06 01 F4 0C 80", 0},
        RequestCase{"OutputRead", [](FakeForm& f) { f.SetListIndex("DACch", 1); }, "Command14", "01 03 01 A5 00 01", 16},
        RequestCase{"PowerOnRead", [](FakeForm& f) { f.SetListIndex("DACch", 0); }, "Command36", "01 03 01 F4 00 01", 17},
        RequestCase{"CalibrationMinus5", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("just1", "-5"); },
                    "Command3", "01 06 01 B8 FF FB", 0},
        RequestCase{"CalibrationRoundsAfterTheCheck", [](FakeForm& f) { f.SetListIndex("DACch", 1); f.SetText("just1", "126.5"); },
                    "Command3", "01 06 01 B9 00 7E", 0},
        RequestCase{"CalibrationRead", [](FakeForm& f) { f.SetListIndex("DACch", 1); }, "Command2", "01 03 01 B9 00 01", 31}),
    [](const testing::TestParamInfo<RequestCase>& p) { return p.param.name; });

TEST_F(CommandsTest, ReadButtonsBlankOrClearTheirFieldFirst)
{
    form.SetListIndex("bt", 5);
    form.SetText("fhGPRSaddr", "7");
    form.SetText("random_ID", "9");
    // Each read press blanks its target before any reply. The baud list loses its selection and
    // reads -1, and the address and ID fields are set to a single space.
    Press("Command7");
    Press("Command20");
    Press("Command58");
    EXPECT_EQ(form.ListIndex("bt"), -1);
    EXPECT_EQ(form.Text("fhGPRSaddr"), " ");
    EXPECT_EQ(form.Text("random_ID"), " ");
    form.SetListIndex("DACch", 0);
    form.SetText("DAC1", "1");
    form.SetText("just1", "3");
    Press("Command14");
    Press("Command2");
    // The output field gets a single space, but the calibration field is emptied to an empty
    // string.
    EXPECT_EQ(form.Text("DAC1"), " ");
    EXPECT_EQ(form.Text("just1"), "");
}

// ---- Refusals ---------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    testing::Values(
        RefusalCase{"BaudNoEntry", None, "Command6", "请先选择\n", 99},
        RefusalCase{"ParityNoEntry", None, "Command60", "请先选择\n", 99},
        RefusalCase{"StopNoEntry", None, "Command64", "请先选择\n", 99},
        RefusalCase{"AddressNoNumber", [](FakeForm& f) { f.SetText("fhGPRSaddr", "abc"); }, "Command21", "站地址超范围（0~65535）", 0},
        RefusalCase{"AddressNegative", [](FakeForm& f) { f.SetText("fhGPRSaddr", "-1"); }, "Command21", "站地址超范围（0~65535）", 0},
        RefusalCase{"AddressTooLarge", [](FakeForm& f) { f.SetText("fhGPRSaddr", "65536"); }, "Command21", "站地址超范围（0~65535）", 0},
        RefusalCase{"OutputNoChannel", [](FakeForm& f) { f.SetText("DAC1", "1"); }, "Command13", "请先选择通道\n", 0},
        RefusalCase{"OutputReadNoChannel", None, "Command14", "请先选择通道\n", 99},
        RefusalCase{"PowerOnNoChannel", None, "Command37", "请先选择通道\n", 0},
        RefusalCase{"PowerOnReadNoChannel", None, "Command36", "请先选择通道\n", 99},
        RefusalCase{"CalibrationNoChannel", [](FakeForm& f) { f.SetText("just1", "128"); }, "Command3", "请先选择通道", 0},
        RefusalCase{"CalibrationReadNoChannel", None, "Command2", "请先选择通道", 31},
        RefusalCase{"CalibrationTooLarge", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("just1", "128"); },
                    "Command3", "数据超范围（-128~127）", 0},
        RefusalCase{"CalibrationCheckedUnrounded", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("just1", "127.4"); },
                    "Command3", "数据超范围（-128~127）", 0},
        RefusalCase{"CalibrationNoNumber", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("just1", "x"); },
                    "Command3", "请先输入数值", 0},
        RefusalCase{"OutputNoNumber", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("DAC1", "0x10"); },
                    "Command13", "请先输入数值\n", 0},
        RefusalCase{"OutputDoesNotFit", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("DAC1", "65536"); },
                    "Command13", "数据超范围（0~65535）", 0},
        RefusalCase{"OutputNegative", [](FakeForm& f) { f.SetListIndex("DACch", 0); f.SetText("DAC1", "-1"); },
                    "Command13", "数据超范围（0~65535）", 0},
        RefusalCase{"VoltsDoNotFit",
                    [](FakeForm& f) { f.SetListIndex("DACch", 0); f.controls["AD_OR_MA"].checked = true; f.SetText("DAC1", "41"); },
                    "Command13", "数据超范围（0~65535）", 0}),
    [](const testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

TEST_F(CommandsTest, ANumberCheckFailureEmptiesOnlyThatField)
{
    form.SetListIndex("DACch", 0);
    form.SetText("DAC1", "12");
    form.SetText("init_data", "abc");
    // Only the field whose text is no number is emptied. DAC1 on the same channel keeps its 12.
    Press("Command37");
    EXPECT_EQ(form.Text("init_data"), "");
    EXPECT_EQ(form.Text("DAC1"), "12");
    EXPECT_EQ(messages.Last(), "请先输入数值\n");
}

// ---- Decoding ---------------------------------------------------------------------------

void VoltMode(FakeForm& f)
{
    // AD_OR_MA alone reads the output as volts. 16000 counts show as 10.0000, which is 1600 counts
    // per volt, so 8000 (0x1F40) shows as 5.0000.
    f.controls["AD_OR_MA"].checked = true;
}
void CurrentMode(FakeForm& f)
{
    // V_OR_I together with AD_OR_MA switches to milliamps, where the same 16000 counts show as
    // 20.0000.
    f.controls["AD_OR_MA"].checked = true;
    f.controls["V_OR_I"].checked = true;
}

// Only the reply's low byte picks the baud entry, so 01 05 lands on index 5 just as 00 05 does. A
// value of 8 also lands on 5, while 0x0C, or a parity of 3, leaves the list at -1. Calibration is
// read as a signed 16-bit value, so FF FB shows as -5.
INSTANTIATE_TEST_SUITE_P(
    Codes, DecodeTest,
    testing::Values(DecodeCase{"Baud9600", None, "Command7", "01 03 02 00 05", "bt", "5"},
                    DecodeCase{"Baud43000Shows9600", None, "Command7", "01 03 02 00 08", "bt", "5"},
                    DecodeCase{"BaudHighByteIgnored", None, "Command7", "01 03 02 01 05", "bt", "5"},
                    DecodeCase{"BaudWithoutEntry", None, "Command7", "01 03 02 00 0C", "bt", "-1"},
                    DecodeCase{"Parity", None, "Command57", "01 03 02 00 01", "usart_PS", "1"},
                    DecodeCase{"ParityWithoutEntry", None, "Command57", "01 03 02 00 03", "usart_PS", "-1"},
                    DecodeCase{"Stop", None, "Command65", "01 03 02 00 02", "usart_stop", "2"},
                    DecodeCase{"Address300", None, "Command20", "01 03 02 01 2C", "fhGPRSaddr", "300"},
                    DecodeCase{"Id65535", None, "Command58", "01 03 02 FF FF", "random_ID", "65535"},
                    DecodeCase{"OutputRaw", None, "Command14", "01 03 02 3E 80", "DAC1", "16000"},
                    DecodeCase{"OutputVolts", VoltMode, "Command14", "01 03 02 3E 80", "DAC1", "10.0000"},
                    DecodeCase{"OutputMilliamps", CurrentMode, "Command14", "01 03 02 3E 80", "DAC1", "20.0000"},
                    DecodeCase{"PowerOnVolts", VoltMode, "Command36", "01 03 02 1F 40", "init_data", "5.0000"},
                    DecodeCase{"CalibrationMinus5", None, "Command2", "01 03 02 FF FB", "just1", "-5"},
                    DecodeCase{"Calibration127", None, "Command2", "01 03 02 00 7F", "just1", "127"}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.name; });

TEST_F(CommandsTest, ResetSuccessOnlyWhenTheEchoCarriesTheKey)
{
    Press("Command22");
    // The echo of the reset request, carrying A5 5A, shows the success box once.
    Reply(Rtu("01 06 01 09 A5 5A"));
    EXPECT_EQ(messages.Last(), "复位成功");
    messages.shown.clear();
    // An exception reply, an echo whose key ends in 5B, and an echo cut off before the key's
    // second byte all pass without any message.
    Reply(Rtu("01 86 03"));
    Reply(Rtu("01 06 01 09 A5 5B"));
    Reply(Rtu("01 06 01 09 A5"));
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CommandsTest, FurtherEchoesWhileTheBoxIsOpenAreLoggedButOpenNoSecondBox)
{
    Press("Command22");
    const Bytes echo = Rtu("01 06 01 09 A5 5A");
    int nested = 0;
    // whileOpen runs while a box is on screen, so these replies re-enter the reply handling from
    // inside the first success box. The counter stops that recursion after three.
    messages.whileOpen = [&] {
        // Three more echoes arrive while "复位成功" is on screen.
        for (; nested < 3;) {
            ++nested;
            Reply(echo);
        }
    };
    Reply(echo);
    EXPECT_EQ(messages.shown.size(), 1u);
    std::size_t logged = 0;
    // Counts the receive tag in the monitor. The first echo and the three that arrived meanwhile
    // are each logged, four in all, though only one box was shown.
    for (std::size_t at = 0; (at = cycle.MonitorText().find("接收: ", at)) != std::string::npos; ++at)
        ++logged;
    EXPECT_EQ(logged, 4u);
    // With whileOpen cleared the box closes at once, so the following echo is free to show a
    // second box.
    messages.whileOpen = nullptr;
    Reply(echo);
    EXPECT_EQ(messages.shown.size(), 2u) << "once the box is closed, the next echo may show one";
}

TEST_F(CommandsTest, AWriteEchoIsLoggedAndChangesNothing)
{
    form.SetListIndex("bt", 5);
    Press("Command6");
    // Copied before the echo, so the control count afterwards shows that the echo added no
    // control.
    const auto before = form.controls;
    Reply(Rtu("01 06 00 1F 00 05"));
    EXPECT_EQ(form.ListIndex("bt"), 5);
    EXPECT_EQ(form.controls.size(), before.size());
    // The monitor records the receive tag, a CRLF, then the echoed bytes in spaced hex.
    EXPECT_NE(cycle.MonitorText().find("接收: \r\n01 06 00 1F 00 05"), std::string::npos);
}

TEST_F(CommandsTest, CheckBoxCaptionsFollowTheirState)
{
    form.controls["AD_OR_MA"].checked = true;
    // Check boxes sit in the button table too. A press sets the caption from whatever checked
    // state the box has at that moment.
    Press("AD_OR_MA");
    EXPECT_EQ(form.Text("AD_OR_MA"), "电压电流值");
    form.controls["AD_OR_MA"].checked = false;
    Press("AD_OR_MA");
    EXPECT_EQ(form.Text("AD_OR_MA"), "AD值");
    form.controls["V_OR_I"].checked = true;
    Press("V_OR_I");
    EXPECT_EQ(form.Text("V_OR_I"), "电流");
}

TEST_F(CommandsTest, IndexEightIsNeverLeftSelected)
{
    form.SetListIndex("bt", 8);
    // The selection handler is called directly, as the form would call it after a change. Index 8
    // is moved to 5, the same entry a reply of 8 shows, while index 0 stays.
    commands.settings.bt_SelectionChanged();
    EXPECT_EQ(form.ListIndex("bt"), 5);
    form.SetListIndex("bt", 0);
    commands.settings.bt_SelectionChanged();
    EXPECT_EQ(form.ListIndex("bt"), 0);
}

// Numbers are read and written with a point whatever the C library's locale says.
class DecimalCommaLocale : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        // The German locale makes the C library's decimal separator a comma. The assertion stops
        // the test if that locale is not generated on the machine.
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup.sh generates de_DE.UTF-8";
    }
    // Returning to the C locale keeps the comma out of the tests that run after this one in the
    // same process.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DecimalCommaLocale, VoltsAreTypedAndShownWithAPoint)
{
    form.SetListIndex("DACch", 0);
    form.controls["AD_OR_MA"].checked = true;
    form.SetText("DAC1", "5.5");
    Press("Command13");
    // At 1600 counts per volt, 5.5 V is 8800 (0x2260) on channel 0's register 0x01A4. Only a 5.5
    // read with a point gives that value.
    EXPECT_EQ(Sent(), "01 06 01 A4 22 60");
    Press("Command14");
    Reply(Rtu("01 03 02 22 60"));
    // The same counts read back show with a point and four decimals.
    EXPECT_EQ(form.Text("DAC1"), "5.5000");
    EXPECT_EQ(TenthsText(-1), "-0.1");
    // A comma is refused outright rather than read as 2.5, so the accepted input does not depend
    // on the locale.
    EXPECT_EQ(ParseDecimal("2,5"), std::nullopt);
}

} // namespace
