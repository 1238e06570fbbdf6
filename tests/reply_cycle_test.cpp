#include "exchange_fixture.h"

namespace {

using CycleTest = ExchangeFixture;

TEST_F(CycleTest, SendsTheFrameWithItsCrcAndLogsIt)
{
    cycle.PendingCommand = 9;
    ASSERT_TRUE(cycle.SendRequest(" 03 00 1E 00 01"));
    ASSERT_EQ(sio.written.size(), 1u);
    EXPECT_EQ(GetHEXString(sio.written[0]), "01 03 00 1E 00 01 E4 0C");
    EXPECT_EQ(cycle.MonitorText(), std::string(ReplyCycle::kMonitorStart) + "发送: \r\n01 03 00 1E 00 01 E4 0C\r\n");
}

TEST_F(CycleTest, StationAddressIsTheRoundedLowByte)
{
    const std::pair<const char*, const char*> cases[] = {{"0", "00"}, {"255", "FF"}, {"256", "00"}, {" 2.5 ", "02"}, {"-1", "FF"}};
    for (const auto& [text, hex] : cases) {
        form.SetText("Slaveaddr", text);
        ASSERT_TRUE(cycle.SendRequest(" 03 00 21 00 01"));
        EXPECT_EQ(Sent(), std::string(hex) + " 03 00 21 00 01") << text;
    }
}

TEST_F(CycleTest, AStationAddressThatIsNoNumberIsReportedAndNothingSent)
{
    form.SetText("Slaveaddr", "1a");
    EXPECT_FALSE(cycle.SendRequest(" 03 00 21 00 01"));
    EXPECT_TRUE(sio.written.empty());
    EXPECT_EQ(messages.Last(), "站地址必须是数字!");
}

TEST_F(CycleTest, PortClosedShowsItsMessageAndKeepsThePendingCode)
{
    comm.CloseComm();
    cycle.PendingCommand = 15;
    EXPECT_FALSE(cycle.SendRequest(" 03 00 21 00 01"));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "串口未打开!");
    EXPECT_EQ(messages.shown[0].icon, MsgIcon::Information);
    EXPECT_EQ(messages.shown[0].caption, "KV31-P调试软件");
    EXPECT_EQ(cycle.PendingCommand, 15);
    EXPECT_TRUE(sio.written.empty());
    EXPECT_EQ(cycle.MonitorText(), ReplyCycle::kMonitorStart);
}

TEST_F(CycleTest, ReplyIsDecodedUnderThePendingCodeAndLogged)
{
    std::vector<Bytes> decoded;
    cycle.Register(15, [&](const ::Reply& r) { decoded.push_back({r[3], r[4]}); });
    cycle.PendingCommand = 15;
    Reply(WithCrc("01 03 02 FF FF"));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], (Bytes{0xFF, 0xFF}));
    EXPECT_NE(cycle.MonitorText().find("接收: \r\n01 03 02 FF FF"), std::string::npos);
    EXPECT_EQ(cycle.PendingCommand, 15) << "the code stays until a button sets another";
}

TEST_F(CycleTest, ShortAndBadCrcFramesAreDroppedWithoutATrace)
{
    int decoded = 0;
    cycle.Register(0, [&](const ::Reply&) { ++decoded; });
    const std::string before = cycle.MonitorText();
    Reply({0x01, 0x03});
    Bytes bad = WithCrc("01 03 02 00 05");
    bad.back() ^= 1;
    Reply(bad);
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(cycle.MonitorText(), before);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CycleTest, AReplyInTwoBurstsIsProcessedOnceWithAllItsBytes)
{
    std::vector<std::size_t> sizes;
    cycle.Register(16, [&](const ::Reply& r) { sizes.push_back(r.size()); });
    cycle.PendingCommand = 16;
    const Bytes frame = WithCrc("01 03 02 3E 80");
    Arrive(Bytes(frame.begin(), frame.begin() + 3));
    // 200 ms later the rest: the 300 ms wait restarts from the second end of reply.
    Arrive(Bytes(frame.begin() + 3, frame.end()));
    EXPECT_TRUE(timer1.FireIfEnabled());
    EXPECT_FALSE(timer1.FireIfEnabled());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7}));
}

TEST_F(CycleTest, ADecoderReadingPastAShortFrameSkipsThatStepOnly)
{
    std::vector<int> steps;
    cycle.Register(9, [&](const ::Reply& r) {
        Step([&] { steps.push_back(r[10]); });
        Step([&] { steps.push_back(r[2]); });
        steps.push_back(r[40]); // not guarded: the dispatcher still survives and logs
    });
    cycle.PendingCommand = 9;
    Reply(WithCrc("01 03 02 00 07"));
    EXPECT_EQ(steps, (std::vector<int>{2}));
    EXPECT_NE(cycle.MonitorText().find("接收: "), std::string::npos);
}

TEST_F(CycleTest, AnExceptionReplyIsLoggedButNotDecoded)
{
    int decoded = 0;
    cycle.Register(9, [&](const ::Reply&) { ++decoded; });
    cycle.PendingCommand = 9;
    Reply(WithCrc("01 83 02"));
    EXPECT_EQ(decoded, 0);
    EXPECT_NE(cycle.MonitorText().find("01 83 02"), std::string::npos);
}

TEST_F(CycleTest, NoPendingReplyWhileThePortIsLentAway)
{
    int decoded = 0;
    cycle.Register(-1, [&](const ::Reply&) { ++decoded; });
    cycle.PendingCommand = -1;
    Arrive(WithCrc("01 03 02 00 01"));
    EXPECT_FALSE(timer1.Enabled());
    EXPECT_EQ(comm.DataLen(), 7) << "the bytes stay for the borrower";
}

TEST_F(CycleTest, ClearLeavesASingleSpaceAndLaterEntriesFollowIt)
{
    std::string shown;
    cycle.MonitorReplaced.Connect([&](const std::string& t) { shown = t; });
    cycle.ClearMonitor();
    EXPECT_EQ(cycle.MonitorText(), " ");
    EXPECT_EQ(shown, " ");
    cycle.AppendMonitor("x");
    EXPECT_EQ(cycle.MonitorText(), " x\r\n");
}

TEST_F(CycleTest, SignedValuesGoToScratch)
{
    float value = 0;
    cycle.byte_to_Integer(value, 0xFF, 0xFB);
    EXPECT_EQ(cycle.Scratch, -5);
    EXPECT_EQ(value, -5.0f);
}

} // namespace
