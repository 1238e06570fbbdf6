/*
 * Tests of ReplyCycle on the exchange fixture's fake port, form, message recorder and manual
 * timer. They cover sending a request with the form's station address and its CRC, and decoding a
 * reply only under the pending code and only when it answers the request in flight. They also
 * cover logging every sent and received frame to the monitor text, and trimming that text to its
 * cap by whole entries.
 */
#include "exchange_fixture.h"

#include <deque>

namespace {

using namespace kv31;
using CycleTest = ExchangeFixture;

TEST_F(CycleTest, SendsTheFrameWithItsCrcAndLogsIt)
{
    cycle.PendingCommand = pending::StationAddress;
    ASSERT_TRUE(cycle.Send(ReadHolding(kRegStationAddress)));
    ASSERT_EQ(sio.written.size(), 1u);
    // The frame is station 01, function 03, register 00 1E, count 00 01, then the two CRC bytes E4
    // 0C. The monitor then gains the label line and the hex line, each ending in CRLF.
    EXPECT_EQ(GetHEXString(sio.written[0]), "01 03 00 1E 00 01 E4 0C");
    EXPECT_EQ(cycle.MonitorText(), std::string(ReplyCycle::kMonitorStart) + "发送: \r\n01 03 00 1E 00 01 E4 0C\r\n");
}

TEST_F(CycleTest, StationAddressIsTheRoundedLowByte)
{
    // Slaveaddr is read as a number, trimmed, rounded and cut to its low byte. 256 gives 00, -1
    // gives FF and " 2.5 " gives 02.
    const std::pair<const char*, const char*> cases[] = {{"0", "00"}, {"255", "FF"}, {"256", "00"}, {" 2.5 ", "02"}, {"-1", "FF"}};
    for (const auto& [text, hex] : cases) {
        form.SetText("Slaveaddr", text);
        ASSERT_TRUE(cycle.Send(ReadHolding(kRegId)));
        EXPECT_EQ(Sent(), std::string(hex) + " 03 00 21 00 01") << text;
    }
}

TEST_F(CycleTest, AStationAddressThatIsNoNumberIsReportedAndNothingSent)
{
    form.SetText("Slaveaddr", "1a");
    // Text that is not a number makes Send return false before anything is written.
    EXPECT_FALSE(cycle.Send(ReadHolding(kRegId)));
    EXPECT_TRUE(sio.written.empty());
    EXPECT_EQ(messages.Last(), "站地址必须是数字!");
}

TEST_F(CycleTest, PortClosedShowsItsMessageAndKeepsThePendingCode)
{
    comm.CloseComm();
    // A closed port shows one information box and leaves the pending code and the monitor as they
    // were.
    cycle.PendingCommand = 15;
    EXPECT_FALSE(cycle.Send(ReadHolding(kRegId)));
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
    // The decoder receives the whole frame, so bytes 3 and 4 are the value after the address,
    // function and byte count.
    cycle.Register(15, [&](const ::Reply& r) { decoded.push_back({r[3], r[4]}); });
    Ask(15, ReadHolding(kRegId));
    Reply(Rtu("01 03 02 FF FF"));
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
    // Two bytes are too short to carry a CRC, and flipping the last bit spoils the CRC. Neither
    // frame reaches the decoder, the monitor or a message box.
    Reply({0x01, 0x03});
    Bytes bad = Rtu("01 03 02 00 05");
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
    Ask(16, ReadHolding(kRegOutputValue));
    const Bytes frame = Rtu("01 03 02 3E 80");
    Arrive(Bytes(frame.begin(), frame.begin() + 3));
    // 200 ms later the rest: the 300 ms wait restarts from the second end of reply.
    Arrive(Bytes(frame.begin() + 3, frame.end()));
    // The timer fires once with all seven bytes and is then off, so the split reply is not handled
    // twice.
    EXPECT_TRUE(timer1.FireIfEnabled());
    EXPECT_FALSE(timer1.FireIfEnabled());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7}));
}

TEST_F(CycleTest, ADecoderReadingPastAShortFrameSkipsThatStepOnly)
{
    std::vector<int> steps;
    // Each Step guards one read. r[10] lies past the seven-byte frame, and Word(6) needs index 7,
    // so both of those steps are skipped.
    cycle.Register(9, [&](const ::Reply& r) {
        Step([&] { steps.push_back(r[10]); });
        Step([&] { steps.push_back(r[2]); });
        Step([&] { steps.push_back(r.Word(3)); });
        Step([&] { steps.push_back(r.Word(6)); }); // its second byte lies past the frame
        steps.push_back(r[40]); // not guarded: the dispatcher still survives and logs
    });
    Ask(9, ReadHolding(kRegStationAddress));
    Reply(Rtu("01 03 02 01 07"));
    // Only the byte count 2 and the word 0x0107 from bytes 3 and 4 are kept. The unguarded r[40]
    // pushes nothing, and the frame is still logged.
    EXPECT_EQ(steps, (std::vector<int>{2, 0x0107}));
    EXPECT_NE(cycle.MonitorText().find("接收: "), std::string::npos);
}

TEST_F(CycleTest, AnExceptionReplyIsLoggedButNotDecoded)
{
    int decoded = 0;
    cycle.Register(9, [&](const ::Reply&) { ++decoded; });
    Ask(9, ReadHolding(kRegStationAddress));
    // Function 0x83 is 03 with its high bit set, which is a Modbus exception reply. It is logged
    // but never decoded.
    Reply(Rtu("01 83 02"));
    EXPECT_EQ(decoded, 0);
    EXPECT_NE(cycle.MonitorText().find("01 83 02"), std::string::npos);
}

TEST_F(CycleTest, NoPendingReplyWhileThePortIsLentAway)
{
    int decoded = 0;
    cycle.Register(-1, [&](const ::Reply&) { ++decoded; });
    // A pending code of -1 means the port is lent away. Arriving bytes start no timer and stay in
    // the port object, all seven of them.
    cycle.PendingCommand = -1;
    Arrive(Rtu("01 03 02 00 01"));
    EXPECT_FALSE(timer1.Enabled());
    EXPECT_EQ(comm.DataLen(), 7) << "the bytes stay for the borrower";
}

TEST_F(CycleTest, ClearLeavesASingleSpaceAndLaterEntriesFollowIt)
{
    std::string shown;
    cycle.MonitorReplaced.Connect([&](const std::string& t) { shown = t; });
    // Clearing leaves a single space and announces it as a replacement. The next entry follows
    // that space, ending in CRLF.
    cycle.ClearMonitor();
    EXPECT_EQ(cycle.MonitorText(), " ");
    EXPECT_EQ(shown, " ");
    cycle.AppendMonitor("x");
    EXPECT_EQ(cycle.MonitorText(), " x\r\n");
}

TEST_F(CycleTest, EntriesAreKeptAsTheWindowsHookReturnsThemAlsoWhenTheCapTrims)
{
    int n = 0;
    // OnEntry rewrites each entry, here by numbering it. Appending 1000-character entries goes on
    // until a trim replaces the pane, and the pane must then start at a rewritten entry and end
    // with the newest one.
    cycle.OnEntry = [&](const std::string& entry) { return "#" + std::to_string(++n) + " " + entry; };
    std::string shown;
    cycle.MonitorReplaced.Connect([&](const std::string& t) { shown = t; });
    const std::string entry(1000, 'x');
    while (shown.empty())
        cycle.AppendMonitor(entry);
    EXPECT_EQ(shown, cycle.MonitorText());
    EXPECT_TRUE(shown.starts_with("#")) << "cut at the start of a kept entry";
    EXPECT_TRUE(shown.ends_with("#" + std::to_string(n) + " " + entry + "\r\n"));
}

TEST_F(CycleTest, TheHexTextPathSendsTheSameFrameAndAwaitsItsReply)
{
    int decoded = 0;
    cycle.Register(15, [&](const ::Reply&) { ++decoded; });
    cycle.PendingCommand = 15;
    // The hex text path parses the text, appends the CRC as Send does and awaits the reply under
    // the same pending code.
    ASSERT_TRUE(cycle.SendCommand("01 03 00 21 00 01"));
    EXPECT_EQ(sio.written.back(), RequestFrame(1, ReadHolding(kRegId)));
    Reply(Rtu("01 03 02 3A 7C"));
    EXPECT_EQ(decoded, 1);
}

// ---- Replies are decoded only when they answer the request in flight ---------------------

struct MismatchCase {
    const char* name;
    const char* station; // Slaveaddr
    Request request;
    const char* reply; // without CRC
    bool decoded;
};

class ReplyMatchTest : public CycleTest, public testing::WithParamInterface<MismatchCase> {};

TEST_P(ReplyMatchTest, OnlyAnAnswerReachesTheDecoderButEveryFrameIsLogged)
{
    int decoded = 0;
    // Every frame is logged with its receive label, whether or not it matched the request.
    cycle.Register(pending::Id, [&](const ::Reply&) { ++decoded; });
    form.SetText("Slaveaddr", GetParam().station);
    Ask(pending::Id, GetParam().request);
    Reply(Rtu(GetParam().reply));
    EXPECT_EQ(decoded, GetParam().decoded ? 1 : 0);
    EXPECT_NE(cycle.MonitorText().find(std::string("接收: \r\n") + GetParam().reply), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyMatchTest,
    testing::Values(MismatchCase{"Answer", "1", ReadHolding(kRegId), "01 03 02 3A 7C", true},
                    MismatchCase{"AnotherStation", "1", ReadHolding(kRegId), "02 03 02 3A 7C", false},
                    MismatchCase{"BroadcastAcceptsAnyStation", "0", ReadHolding(kRegId), "07 03 02 3A 7C", true},
                    MismatchCase{"WriteEchoWhileAReadIsAwaited", "1", ReadHolding(kRegId), "01 06 00 1E 00 05", false},
                    MismatchCase{"EightRegistersForOne", "1", ReadHolding(kRegId),
                                 "01 03 10 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08", false},
                    MismatchCase{"ByteCountDisagrees", "1", ReadHolding(kRegId), "01 03 04 3A 7C", false},
                    // A read's reply cut after its function or inside its value never reaches a
                    // decoder, so no decoder has to survive reading past its end.
                    MismatchCase{"CutAfterTheFunction", "1", ReadHolding(kRegId), "01 03", false},
                    MismatchCase{"CutInsideTheValue", "1", ReadHolding(kRegId), "01 03 02 3A", false},
                    MismatchCase{"InputRegistersForHolding", "1", ReadHolding(kRegId), "01 04 02 3A 7C", false},
                    MismatchCase{"EchoOfTheWrittenRegister", "1", WriteSingle(kRegReset, kResetKey), "01 06 01 09 A5 5A", true},
                    MismatchCase{"EchoOfAnotherRegister", "1", WriteSingle(kRegReset, kResetKey), "01 06 00 25 A5 5A", false},
                    MismatchCase{"MultipleWriteConfirmed", "1", WriteMultiple(kRegInputType, std::vector<std::uint16_t>(8, 0x42)),
                                 "01 10 00 C8 00 08", true},
                    MismatchCase{"MultipleWriteOtherCount", "1", WriteMultiple(kRegInputType, std::vector<std::uint16_t>(8, 0x42)),
                                 "01 10 00 C8 00 07", false}),
    [](const testing::TestParamInfo<MismatchCase>& p) { return p.param.name; });

TEST_F(CycleTest, AReplyAwaitedUnderAnotherCodeIsNotDecodedUnderTheNewOne)
{
    int decoded = 0;
    cycle.Register(pending::RawProtocol1, [&](const ::Reply&) { ++decoded; });
    // The request in flight was sent for Ch1Value. Changing the code without sending does not move
    // that reply to RawProtocol1.
    Ask(pending::Ch1Value, ReadHolding(kRegChannelValue));
    // A button sets its code and is refused before it sends: the old reply still comes.
    cycle.PendingCommand = pending::RawProtocol1;
    Reply(Rtu("01 03 02 00 EB"));
    EXPECT_EQ(decoded, 0);
}

TEST_F(CycleTest, StrayBytesBeforeARequestAreNotGluedToItsReply)
{
    int decoded = 0;
    cycle.Register(pending::Id, [&](const ::Reply&) { ++decoded; });
    // Once the request is sent the timer is off, and the reply then decodes by itself. Neither the
    // collected bytes nor the unpolled ones were joined to it.
    Arrive({0x55, 0xAA, 0x01});       // collected and announced before the request
    sio.incoming.push_back({0x13, 0x37}); // waiting at the port, not yet polled
    Ask(pending::Id, ReadHolding(kRegId));
    EXPECT_FALSE(timer1.Enabled()) << "the wait for the stray bytes is over";
    Reply(Rtu("01 03 02 3A 7C"));
    EXPECT_EQ(decoded, 1);
}

TEST_F(CycleTest, AReplyLeftFromBeforeACloseIsNotDecodedAfterTheReopen)
{
    int decoded = 0;
    cycle.Register(pending::Id, [&](const ::Reply&) { ++decoded; });
    Ask(pending::Id, ReadHolding(kRegId));
    // The reply arrives while the port is closed and is cleared before the reopen. Firing the
    // timer afterwards decodes and logs nothing, because the close ended the wait for the old
    // request.
    comm.CloseComm();
    Arrive(Rtu("01 03 02 3A 7C")); // never polled: the port is closed
    sio.incoming.clear();
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    const std::string before = cycle.MonitorText();
    timer1.FireIfEnabled();
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(cycle.MonitorText(), before);
}

TEST_F(CycleTest, AFailedWriteIsNotLoggedAsSent)
{
    int lost = 0;
    comm.OnLost.Connect([&] { ++lost; });
    // A failed write returns false and logs nothing. It raises OnLost once and closes the port.
    sio.fail["sio_write"] = SIO_WRITEFAIL;
    const std::string before = cycle.MonitorText();
    EXPECT_FALSE(cycle.Send(ReadHolding(kRegId)));
    EXPECT_EQ(cycle.MonitorText(), before);
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(comm.PortOpen());
}

// Trimming drops whole entries: the pane (and a file saved from it) starts with an entry's
// first line, never with a hex line whose label was cut away.
struct TrimCase {
    const char* name;
    std::function<std::string(int)> entry; // the i-th entry logged
    // Ten thousand entries unless a case sets fewer.
    int count = 10000;
};
// Cases are printed by name, since their std::function member has no printer.
void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << c.name;
}
class PaneTrim : public ExchangeFixture, public testing::WithParamInterface<TrimCase> {};

// "01 03" and `bytes` more bytes counting up from i, as the pane shows them.
std::string Hex(int i, int bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex = "01 03";
    for (int b = 0; b < bytes; ++b) {
        const auto value = static_cast<unsigned>(i + b) & 0xFFu;
        hex += ' ';
        hex += kDigits[value >> 4];
        hex += kDigits[value & 0xFu];
    }
    return hex;
}

TEST_P(PaneTrim, TheNewestWholeEntriesAreKeptWithinTheCap)
{
    // The model keeps the newest logged entries, each with its CRLF, and drops the oldest only
    // while the rest still exceed twice the cap. It therefore always covers any text within the
    // cap.
    std::deque<std::string> logged{ReplyCycle::kMonitorStart}; // the newest, at least twice the cap
    std::size_t loggedLength = logged.front().size();
    std::string shown = cycle.MonitorText();
    int trims = 0;
    cycle.MonitorAppended.Connect([&](const std::string& added) { shown += added; });
    cycle.MonitorReplaced.Connect([&](const std::string& all) {
        shown = all;
        ++trims;
        ASSERT_LE(all.size(), ReplyCycle::kMonitorCap);
        // The text is exactly the newest entries, the latest last.
        std::size_t length = 0;
        // The walk goes from the newest entry back until the summed length reaches the pane's
        // length. An exact match means the cut fell between entries.
        auto first = logged.rbegin();
        for (; first != logged.rend() && length < all.size(); ++first)
            length += first->size();
        ASSERT_EQ(length, all.size()) << "cut inside an entry at trim " << trims << "; the pane starts: " << all.substr(0, 60);
        std::string tail;
        for (auto it = first.base(); it != logged.end(); ++it)
            tail += *it;
        ASSERT_EQ(tail, all);
    });
    // An ASSERT inside a signal handler only leaves the lambda, so the loop checks HasFatalFailure
    // to stop at the first failure.
    for (int i = 0; i < GetParam().count && !HasFatalFailure(); ++i) {
        const std::string entry = GetParam().entry(i);
        logged.push_back(entry + "\r\n");
        loggedLength += logged.back().size();
        while (loggedLength - logged.front().size() > 2 * ReplyCycle::kMonitorCap) {
            loggedLength -= logged.front().size();
            logged.pop_front();
        }
        cycle.AppendMonitor(entry);
    }
    EXPECT_GE(trims, 1) << "the cap was reached";
    EXPECT_EQ(shown, cycle.MonitorText()) << "the pane follows the text";
    EXPECT_TRUE(cycle.MonitorText().ends_with(logged.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PaneTrim,
    testing::Values(
        TrimCase{"OneLine", [](int i) { return std::string(100, 'x') + std::to_string(i); }},
        TrimCase{"RequestAndReply", [](int i) { return i % 2 ? "接收: \r\n" + Hex(i, 5) : "发送: \r\n" + Hex(i, 6); }},
        TrimCase{"ReadsOfTheStationAddress", [](int) { return std::string("发送: \r\n01 03 00 1E 00 01 E4 0C"); }},
        TrimCase{"LongFrames", [](int i) { return "接收: \r\n" + Hex(i, 250); }, 2000},
        TrimCase{"EveryLineStamped", [](int i) { return "12:34:56.789 发送: \r\n12:34:56.789 " + Hex(i, 6); }},
        TrimCase{"ThreeLines", [](int i) { return "收到: \r\n    " + Hex(i, 10) + "\r\n    " + Hex(i, 3); }},
        TrimCase{"EntriesOverAThirdOfTheCap", [](int i) { return "接收: \r\n" + std::string(ReplyCycle::kMonitorCap / 3, 'F') + std::to_string(i); }, 100}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CycleTest, AnEntryOverHalfTheCapIsKeptAloneAndOneOverTheCapIsDropped)
{
    // Two entries just over half the cap do not fit together, so the second replaces the first. An
    // entry of kMonitorCap characters plus its CRLF exceeds the cap and empties the text, and the
    // next entry starts afresh.
    const std::string big = "接收: \r\n" + std::string(ReplyCycle::kMonitorCap / 2 + 100, 'A');
    cycle.AppendMonitor(big);
    cycle.AppendMonitor(big);
    EXPECT_EQ(cycle.MonitorText(), big + "\r\n");
    cycle.AppendMonitor(std::string(ReplyCycle::kMonitorCap, 'B'));
    EXPECT_EQ(cycle.MonitorText(), "");
    cycle.AppendMonitor("发送: ");
    EXPECT_EQ(cycle.MonitorText(), "发送: \r\n");
}

TEST_F(CycleTest, SignedValuesGoToScratch)
{
    float value = 0;
    // The bytes 0xFF and 0xFB form the signed 16-bit word 0xFFFB, which is -5. It lands in Scratch
    // and in value.
    cycle.byte_to_Integer(value, 0xFF, 0xFB);
    EXPECT_EQ(cycle.Scratch, -5);
    EXPECT_EQ(value, -5.0f);
}

} // namespace
