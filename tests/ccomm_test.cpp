/*
 * Tests cComm, a serial-port object that works through a fake port library (FakeSio) and a timer
 * fired by hand (ManualTimer), together with the tables that map rates and line settings to the
 * library's codes. Each CommTest builds a comm whose clock reads the fixture's now, counts OnComm
 * events and keeps a copy of each OnSend. SetUp lends the timer through InitObject before any
 * open. Poll moves the clock 50 ms and fires the timer. The tests then read the calls, modes,
 * time-outs and open ports the fake recorded, to check what each open, send, read, close or
 * teardown did.
 */
#include "ccomm.h"
#include "fake_sio.h"
#include "line_settings.h"
#include "manual_timer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <memory>

namespace {

class CommTest : public testing::Test {
protected:
    FakeSio sio;
    ManualTimer timer;
    // The comm's clock returns this value on each call, so moving it forward is how a test makes
    // time pass.
    std::uint32_t now = 1000;
    // sio is declared above comm, so it already exists when comm is built from it.
    cComm comm{sio, [this] { return now; }};
    int onComm = 0;
    std::vector<Bytes> sent;

    void SetUp() override
    {
        comm.InitObject(timer);
        comm.OnComm.Connect([this] { ++onComm; });
        comm.OnSend.Connect([this](const Bytes& b) { sent.push_back(b); });
        // Only ports 1 and 3 open in the fake; opening port 2 gives result 1 in
        // OpenResultsAndWhatTheyLeave.
        sio.present = {1, 3};
    }

    // One 50 ms poll.
    void Poll()
    {
        now += 50;
        // The poll timer must still be on. After a lost device or a teardown it is off, and the
        // assertion fails.
        ASSERT_TRUE(timer.FireIfEnabled());
    }
};

// Codes run from 0 for 50 up to 18 for 921600, then 19 and 20 for 43000 and 56000; 21 is one past
// the last row.
TEST(LineTables, BaudCodes)
{
    EXPECT_EQ(BaudCodeOf(50), 0);
    EXPECT_EQ(BaudCodeOf(9600), 11);
    EXPECT_EQ(BaudCodeOf(921600), 18);
    // Rates set by their number came after the others: the codes before them stay.
    EXPECT_EQ(BaudCodeOf(43000), 19);
    EXPECT_EQ(BaudCodeOf(56000), 20);
    EXPECT_EQ(BaudCodeOf(14400), -1);
    EXPECT_EQ(RateOfBaudCode(-1), -1);
    EXPECT_EQ(RateOfBaudCode(21), -1);
    // Every row reads both ways, and no two rows share a code.
    std::set<std::int32_t> codes;
    for (const kv31::PcRate& row : kv31::kPcRates) {
        EXPECT_EQ(RateOfBaudCode(BaudCodeOf(row.rate)), row.rate) << row.rate;
        EXPECT_TRUE(codes.insert(BaudCodeOf(row.rate)).second) << row.rate;
    }
}

// The mode words the window's lists give and the line each stands for, both ways; words for
// lines no port here carries stand for none.
TEST(LineTables, ModeWordsAndTheirLines)
{
    using kv31::PortParity, kv31::PortStopBits;
    struct Case {
        int mode;
        kv31::PortLine line;
    };
    // Worked: the mode word is 3 for 8N1, plus 8 for odd parity, 24 for even and 4 for two stop
    // bits, so even with two stops is 3+24+4 = 31.
    for (const Case& c : {Case{3, {9600, PortParity::None, PortStopBits::One}}, Case{11, {9600, PortParity::Odd, PortStopBits::One}},
                          Case{27, {9600, PortParity::Even, PortStopBits::One}}, Case{31, {9600, PortParity::Even, PortStopBits::Two}}}) {
        EXPECT_EQ(SioModeOf(c.line), c.mode);
        EXPECT_EQ(LineOfSio(BaudCodeOf(9600), c.mode), c.line) << c.mode;
    }
    // Seven data bits and mark parity have no PortLine, and neither has a baud code of -1, so each
    // of these gives nullopt.
    EXPECT_EQ(LineOfSio(BaudCodeOf(9600), SioMode::BIT_7), std::nullopt);
    EXPECT_EQ(LineOfSio(BaudCodeOf(9600), SioMode::BIT_8 | SioMode::P_MRK), std::nullopt);
    EXPECT_EQ(LineOfSio(-1, SioMode::BIT_8), std::nullopt);
}

TEST_F(CommTest, PortListHoldsThePortsThatOpenAndClosesEveryNumber)
{
    std::vector<std::int32_t> list;
    // The count is the ports that opened (2), while the list holds 100 entries, the open ports
    // first. Each number is tried and closed again, so afterwards no port is open.
    EXPECT_EQ(comm.GetComPortList(list), 2);
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 3);
    EXPECT_EQ(std::count_if(sio.calls.begin(), sio.calls.end(), [](auto& c) { return c.rfind("sio_close", 0) == 0; }), 100);
    EXPECT_TRUE(sio.open.empty());
}

// stopBit 0 is one stop and 1 is two; parity 0 is none, 1 odd and 2 even. Two stops with no parity
// gives 3+4 = 7.
struct ModeCase {
    const char* name;
    int stopBit, parity, mode;
};

class ModeWordTest : public CommTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeWordTest, OpenAppliesTheModeWord)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, GetParam().stopBit, GetParam().parity), 0);
    EXPECT_EQ(sio.lastMode, GetParam().mode);
    EXPECT_EQ(RateOfBaudCode(sio.lastBaudCode), 9600);
    EXPECT_EQ(sio.lastFlow, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeWordTest,
                         testing::Values(ModeCase{"OneStopNone", 0, 0, 3}, ModeCase{"TwoStopEven", 1, 2, 31},
                                         ModeCase{"OneStopOdd", 0, 1, 11}, ModeCase{"TwoStopNone", 1, 0, 7}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommTest, OpenResultsAndWhatTheyLeave)
{
    // Rate without a code: result 3, new settings kept, no library call.
    EXPECT_EQ(comm.OpenComm(3, 14400, 1, 2), 3);
    EXPECT_EQ(comm.BaudCode(), -1);
    EXPECT_EQ(comm.PortNo(), 3);
    // StopBitsCode 4 and ParityCode 24 are the same terms that are added to the mode word.
    EXPECT_EQ(comm.StopBitsCode(), 4);
    EXPECT_EQ(comm.ParityCode(), 24);
    EXPECT_TRUE(sio.calls.empty());
    EXPECT_FALSE(comm.PortOpen());

    // A missing port: result 1, closed again, timer off.
    EXPECT_EQ(comm.OpenComm(2, 9600, 0, 0), 1);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(sio.calls.back(), "sio_close 2");

    // Opened: timer on. Again: result 2 and nothing changes.
    EXPECT_EQ(comm.OpenComm(1, 19200, 1, 1), 0);
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_TRUE(timer.Enabled());
    const auto callsBefore = sio.calls.size();
    // A second open while one is open is refused before any library call, and every stored setting
    // stays as it was.
    EXPECT_EQ(comm.OpenComm(3, 9600, 0, 0), 2);
    EXPECT_EQ(comm.PortNo(), 1);
    EXPECT_EQ(RateOfBaudCode(comm.BaudCode()), 19200);
    EXPECT_EQ(comm.ParityCode(), 8);
    EXPECT_EQ(sio.calls.size(), callsBefore);
}

// 43000 and 56000 as much as 9600: the library gets the code of the rate's row.
TEST_F(CommTest, EveryRateOfTheModuleOpensWithItsOwnCode)
{
    for (int rate : kv31::SettableRates(kv31::kModuleBaudRates)) {
        ASSERT_EQ(comm.OpenComm(1, rate, 0, 0), 0) << rate;
        EXPECT_EQ(RateOfBaudCode(sio.lastBaudCode), rate);
        // The next open would give result 2 unless the port is closed first.
        comm.CloseComm();
    }
}

TEST_F(CommTest, ParityOutsideTheChoicesKeepsThePreviousCode)
{
    // Parity 5 is outside 0..2, so the code stays at its starting value 0.
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 5), 0);
    EXPECT_EQ(comm.ParityCode(), 0);
    comm.CloseComm();
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 2), 0);
    comm.CloseComm();
    // Parity 5 keeps the 24 from the even-parity open before it. Stop bit 7 leaves one stop, so
    // the mode word is 3+24 = 27.
    ASSERT_EQ(comm.OpenComm(1, 9600, 7, 5), 0);
    EXPECT_EQ(comm.ParityCode(), 24);
    EXPECT_EQ(sio.lastMode, 27);
}

class ConfigureFailureTest : public CommTest, public testing::WithParamInterface<const char*> {};

TEST_P(ConfigureFailureTest, AFailingStepClosesAndStopsTheRest)
{
    // Only the named step fails. The following checks require that the port closes straight after
    // it and that no later step runs.
    sio.fail[GetParam()] = -1;
    EXPECT_EQ(comm.OpenComm(1, 9600, 0, 0), 1);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(timer.Enabled());
    EXPECT_TRUE(sio.open.empty());
    const auto failed = std::find(sio.calls.begin(), sio.calls.end(), GetParam());
    ASSERT_NE(failed, sio.calls.end());
    EXPECT_EQ(*(failed + 1), "sio_close 1") << "no library call after the failing one";
}

// Each suffix drops the "sio_" prefix, so the test names read ioctl, flowctrl, DTR and RTS.
INSTANTIATE_TEST_SUITE_P(Steps, ConfigureFailureTest, testing::Values("sio_ioctl", "sio_flowctrl", "sio_DTR", "sio_RTS"),
                         [](const auto& p) { return std::string(p.param).substr(4); });

TEST_F(CommTest, StandingWriteTimeoutIs100msAndEachWriteGetsRoomFor512Characters)
{
    // The write time-out follows the rate the fake reports at each write, not the rate given to
    // OpenComm. Only sio.baud changes before the second send.
    sio.baud = 300;
    ASSERT_EQ(comm.OpenComm(1, 300, 0, 0), 0);
    EXPECT_EQ(sio.timeoutsSet, (std::vector<int>{100}));
    comm.SendData({1, 2, 3});
    // 1707 for the write, then the standing time-out back.
    EXPECT_EQ(sio.timeoutsSet, (std::vector<int>{100, 1707, 100}));
    sio.baud = 9600;
    comm.SendData({4});
    EXPECT_EQ(sio.timeoutsSet.at(3), 512);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sio.written.at(0), (Bytes{1, 2, 3}));
    EXPECT_EQ(sent.at(1), (Bytes{4}));
}

TEST_F(CommTest, AReplyInTwoPollsGivesOneOnCommAfterMoreThan100msOfSilence)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    // The empty middle chunk is a poll that reads nothing. Silence is counted from the last read
    // that brought bytes.
    sio.incoming = {{0x01, 0x03, 0x02, 0x00}, {}, {0x7B, 0xF8, 0x67, 0x00}};
    Poll();
    Poll(); // nothing read: 50 ms of silence
    Poll(); // the rest arrives
    EXPECT_EQ(comm.DataLen(), 8);
    Poll(); // 50 ms
    // A gap of exactly 100 ms is not enough; OnComm needs more than 100 ms, which comes at the
    // third poll (150 ms).
    Poll(); // exactly 100 ms: not yet
    EXPECT_EQ(onComm, 0);
    Poll(); // 150 ms
    EXPECT_EQ(onComm, 1);
    // One reply is announced once; a further silent poll adds no event.
    Poll();
    EXPECT_EQ(onComm, 1);
    EXPECT_EQ(comm.GetData(), (Bytes{0x01, 0x03, 0x02, 0x00, 0x7B, 0xF8, 0x67, 0x00}));
    EXPECT_EQ(comm.DataLen(), 0);
}

TEST_F(CommTest, SilenceIsMeasuredAcrossTheTickCounterWrapping)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    // Poll adds 50, so the read happens at 0xFFFFFFF0.
    now = 0xFFFFFFF0u - 50;
    sio.incoming = {{0xAA}};
    Poll(); // read at 0xFFFFFFF0
    // With unsigned 32-bit subtraction, 0x60 - 0xFFFFFFF0 is 0x70 = 112 ms, which is over the 100
    // ms limit.
    now = 0x60;  // 112 ms later, past the wrap
    // Tick fires without the 50 ms step Poll would add, so the clock stays at 0x60.
    timer.Tick();
    EXPECT_EQ(onComm, 1);
}

TEST_F(CommTest, GetDataWithNothingCollectedGivesOneByte)
{
    // With nothing collected, the reply is one zero byte.
    EXPECT_EQ(comm.GetData(), (Bytes{0x00}));
    EXPECT_EQ(comm.DataLen(), 0);
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming = {{0x42, 0x43}};
    Poll();
    comm.GetData();
    // The first GetData empties the count but leaves 0x42 in the buffer, so the next empty read
    // returns it.
    EXPECT_EQ(comm.GetData(), (Bytes{0x42})) << "the first byte of the earlier reply stays in the buffer";
}

TEST_F(CommTest, BytesCollectedBeforeCloseAreAnnouncedButForgottenAtTheReopen)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming = {{0x11, 0x22}};
    Poll();
    comm.CloseComm();
    // The 150 ms of polls after the close still announce the two bytes read before it.
    EXPECT_TRUE(timer.Enabled()) << "closing leaves the poll running";
    Poll();
    Poll();
    Poll();
    EXPECT_EQ(onComm, 1);
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming = {{0x33}};
    Poll();
    // Reopening drops 0x11 0x22, so only the newly read byte comes back.
    EXPECT_EQ(comm.GetData(), (Bytes{0x33}));
}

TEST_F(CommTest, DiscardInputForgetsTheCollectedAndTheWaitingBytes)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming = {{0x11, 0x22}};
    Poll();
    sio.incoming = {{0x33}, {0x44}};
    // This clears the collected bytes and also the chunks still waiting in the fake.
    comm.DiscardInput();
    EXPECT_EQ(comm.DataLen(), 0);
    EXPECT_TRUE(sio.incoming.empty());
    for (int i = 0; i < 4; ++i)
        Poll();
    EXPECT_EQ(onComm, 0) << "nothing is announced for forgotten bytes";
}

TEST_F(CommTest, ALostDeviceClosesThePortAndIsReportedOnce)
{
    int lost = 0;
    comm.OnLost.Connect([&] { ++lost; });
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    // A failing read counts as a lost device.
    sio.readFails = true;
    Poll();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(sio.open.count(1), 0u);
    // The port is already closed here, so closing again reports no second loss.
    comm.CloseComm();
    EXPECT_EQ(lost, 1);
    sio.readFails = false;
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0) << "the port opens again once the device is back";
}

TEST_F(CommTest, AFullReceiveBufferDropsWhatDoesNotFit)
{
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    // 21 chunks of 1024 bytes each, every chunk filled with its own index 0..20.
    for (int i = 0; i < 21; ++i)
        sio.incoming.push_back(std::vector<std::uint8_t>(1024, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 21; ++i)
        Poll();
    EXPECT_EQ(comm.DataLen(), cComm::kRecvBufSize);
    const Bytes data = comm.GetData();
    ASSERT_EQ(data.size(), static_cast<std::size_t>(cComm::kRecvBufSize));
    // The last kept byte comes from chunk 19, so chunk 20 adds nothing. After GetData the buffer
    // takes new bytes again.
    EXPECT_EQ(data.back(), 19) << "the 21st chunk was dropped";
    sio.incoming = {{0xEE}};
    Poll();
    EXPECT_EQ(comm.GetData(), (Bytes{0xEE}));
}

TEST_F(CommTest, EventsReachEveryListenerInConnectionOrder)
{
    std::vector<int> order;
    comm.OnComm.Connect([&] { order.push_back(2); });
    comm.OnComm.Connect([&] { order.push_back(3); });
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming = {{1}};
    for (int i = 0; i < 4; ++i)
        Poll();
    EXPECT_EQ(onComm, 1);
    // The fixture's counter, connected in SetUp, is called first, then 2 and 3 in the order they
    // were connected.
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

TEST_F(CommTest, TeardownStopsThePollAndClosesThePort)
{
    ManualTimer lent; // belongs to the owner and outlives the port object
    auto other = std::make_unique<cComm>(sio, [this] { return now; });
    other->InitObject(lent);
    ASSERT_EQ(other->OpenComm(3, 9600, 0, 0), 0);
    EXPECT_TRUE(lent.Enabled());
    // Destroying the port object turns the lent timer off, disconnects its Ticked listener and
    // closes port 3.
    other.reset();
    EXPECT_FALSE(lent.Enabled());
    EXPECT_EQ(lent.Ticked.ListenerCount(), 0u);
    EXPECT_FALSE(sio.open.count(3));
}

} // namespace
