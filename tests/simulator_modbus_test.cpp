// The simulator against an independent Modbus master (libmodbus) over a pseudo-terminal.
#include "kv31_protocol.h"
#include "pty_rate.h"
#include "request.h"
#include "sim_harness.h"
#include "wait_for.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace kv31;

// What each register takes and refuses is module_map_test's; here an independent master checks
// the frames themselves, the line's timing and what the module does over time.
class SimulatorTest : public testing::Test {
protected:
    // Each test gets a fresh harness, because gtest builds the fixture anew for every test, so a
    // rate or station one test writes never reaches the next. Its clockMs is the time the module
    // runs on, and tests advance it by hand.
    SimHarness sim;
    modbus_t* ctx = nullptr;

    // The default module is heard at station 1, 9600 8N1; tests that change the line close this
    // context and call Connect again.
    void SetUp() override { ctx = Connect(9600, 1); }
    void TearDown() override { Close(ctx); }

    // A reply comes within milliseconds; the response timeout only keeps a broken simulator
    // from hanging the test. Reads that must go unanswered shorten it (see Unanswered).
    modbus_t* Connect(int baud, int stop)
    {
        modbus_t* c = modbus_new_rtu(sim.Link().c_str(), baud, 'N', 8, stop);
        EXPECT_NE(c, nullptr);
        modbus_set_slave(c, 1);
        // Only whole seconds are set here: the integer division drops any remainder of
        // kWatchdogMs, so a value of 2500 would give 2 s.
        modbus_set_response_timeout(c, kWatchdogMs / 1000, 0);
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros return from the function
        // and only fit void ones. A failed connect is recorded and the context is still returned.
        EXPECT_EQ(modbus_connect(c), 0) << modbus_strerror(errno);
        return c;
    }
    static void Close(modbus_t* c)
    {
        // The context is null when modbus_new_rtu failed in Connect, and then there is nothing to
        // close.
        if (c) {
            modbus_close(c);
            modbus_free(c);
        }
    }
    int Read(int reg)
    {
        std::uint16_t v = 0;
        // A failed read is recorded and leaves v at 0, so the caller gets 0 rather than an unset
        // value.
        EXPECT_EQ(modbus_read_registers(ctx, reg, 1, &v), 1) << "register " << reg << ": " << modbus_strerror(errno);
        return v;
    }
    // Whether a read of `reg` goes unanswered (a load cannot make silence come sooner, so the
    // wait for it is short).
    bool Unanswered(int reg)
    {
        // The wait drops to 300 ms from the watchdog: a reply would be in within milliseconds, so
        // a longer wait would only slow every test that expects silence.
        modbus_set_response_timeout(ctx, 0, 300000);
        std::uint16_t v = 0;
        // Only a timeout counts as silence. An exception reply or a CRC error is still an answer,
        // and this returns false for it.
        const bool silent = modbus_read_registers(ctx, reg, 1, &v) == -1 && errno == ETIMEDOUT;
        // The long timeout is restored so that reads after this one wait as long as before.
        modbus_set_response_timeout(ctx, kWatchdogMs / 1000, 0);
        return silent;
    }
    int WriteError(int reg, int value)
    {
        // errno is cleared first so a success reads 0. On a Modbus exception libmodbus leaves a
        // code such as EMBXILVAL, for an illegal data value.
        errno = 0;
        return modbus_write_register(ctx, reg, static_cast<std::uint16_t>(value)) == 1 ? 0 : errno;
    }
};

TEST_F(SimulatorTest, EachFunctionAsAnIndependentMasterFramesIt)
{
    EXPECT_EQ(Read(kRegId), 0x3A7C);
    std::uint16_t raw = 0;
    // Function 4 (input registers) reads one register, one past kRegRawReading.
    ASSERT_EQ(modbus_read_input_registers(ctx, kRegRawReading + 1, 1, &raw), 1) << modbus_strerror(errno);
    EXPECT_GT(raw, 30000);
    EXPECT_EQ(WriteError(kRegOutputValue + 1, 8000), 0);
    EXPECT_EQ(Read(kRegOutputValue + 1), 8000);
    // All eight are written in one function-16 request and read back in one function-3 request.
    const std::uint16_t types[8] = {0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F};
    ASSERT_EQ(modbus_write_registers(ctx, kRegInputType, 8, types), 8) << modbus_strerror(errno);
    std::uint16_t back[8] = {};
    ASSERT_EQ(modbus_read_registers(ctx, kRegInputType, 8, back), 8);
    for (std::uint16_t v : back)
        EXPECT_EQ(v, 0x2F);
}

TEST_F(SimulatorTest, ReadingsCarryNoErrorMarkAndMoveOverTime)
{
    std::uint16_t values[8] = {};
    // All eight channel values come in one read. kReadingError is the mark a failed channel
    // carries (see ForcedErrorMarks), so none may carry it by default.
    ASSERT_EQ(modbus_read_registers(ctx, kRegChannelValue, 8, values), 8);
    for (std::uint16_t v : values)
        EXPECT_NE(static_cast<std::int16_t>(v), kReadingError);
    const int t1 = Read(kRegTemperature);
    // Fifteen seconds pass on the module's clock without the test waiting, and the readings follow
    // that clock.
    sim.clockMs += 15000;
    EXPECT_NE(Read(kRegTemperature), t1) << "readings move over time";
    EXPECT_GE(Read(kRegZoltexReading + 2), 5000);
}

TEST_F(SimulatorTest, ExceptionCodesAsAnIndependentMasterReadsThem)
{
    // Function 0x2B is one the module does not serve. libmodbus adds the CRC to these raw bytes.
    std::uint8_t raw[] = {1, 0x2B, 0x0E, 0x01, 0x00};
    ASSERT_GT(modbus_send_raw_request(ctx, raw, sizeof raw), 0);
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    // The reply is five bytes: station, the function with its top bit set (0x2B | 0x80 = 0xAB),
    // exception code 1 for an illegal function, and two CRC bytes.
    ASSERT_EQ(modbus_receive_confirmation(ctx, rsp), 5);
    EXPECT_EQ(rsp[1], 0xAB);
    EXPECT_EQ(rsp[2], 0x01);

    std::uint16_t v = 0;
    // 0x0500 lies outside the register map, so the module answers illegal data address (exception
    // 2).
    EXPECT_EQ(modbus_read_registers(ctx, 0x0500, 1, &v), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(WriteError(kRegRestart, 0x1234), EMBXILVAL) << "the restart register takes only its key";
}

TEST_F(SimulatorTest, NoAnswerToABadCrcOrAnotherStation)
{
    const int fd = modbus_get_socket(ctx);
    // The frame is written straight to the descriptor so libmodbus cannot give it a correct CRC;
    // its last two bytes do not match the rest.
    const std::uint8_t bad[] = {0x01, 0x03, 0x00, 0x1E, 0x00, 0x01, 0xE4, 0x0D};
    ASSERT_EQ(::write(fd, bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
    pollfd pfd{fd, POLLIN, 0};
    // Nothing is read: the test only waits for 300 ms of silence on the descriptor.
    EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "no answer to a bad CRC";

    // A well-formed request goes to station 9, which the module at station 1 must ignore.
    modbus_set_slave(ctx, 9);
    EXPECT_TRUE(Unanswered(kRegId)) << "another station's request";
    // The frame with the bad CRC still appears in the log, so even a refused frame is logged.
    EXPECT_NE(sim.LogText().find("RX: 01 03 00 1E 00 01 E4 0D"), std::string::npos) << "requests are logged";
}

TEST_F(SimulatorTest, AnswersAtStationZero)
{
    // This is a read of five registers at station 0, sent without a CRC; the raw send adds it.
    const std::uint8_t probe[] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x05};
    ASSERT_GT(modbus_send_raw_request(ctx, const_cast<std::uint8_t*>(probe), sizeof probe), 0);
    const int fd = modbus_get_socket(ctx);
    pollfd pfd{fd, POLLIN, 0};
    std::uint8_t rsp[64];
    std::size_t got = 0;
    // The reply may come in several pieces. Bytes are gathered until all 15 are in or a poll of
    // kWatchdogMs finds nothing.
    while (got < 15 && ::poll(&pfd, 1, kWatchdogMs) == 1)
        got += static_cast<std::size_t>(::read(fd, rsp + got, sizeof rsp - got));
    ASSERT_EQ(got, 15u) << "five registers: 3 + 10 + 2 bytes";
    // The reply keeps station 0, and its byte count is 10 for five registers.
    EXPECT_EQ(rsp[0], 0x00);
    EXPECT_EQ(rsp[2], 10);
}

TEST_F(SimulatorTest, SilentAtAMismatchedRateAndStopBits)
{
    Close(ctx);
    // At twice the module's rate, the line setting differs from the module's and the module stays
    // silent.
    ctx = Connect(19200, 1);
    EXPECT_TRUE(Unanswered(kRegId)) << "at 19200";
    Close(ctx);
    // The rate is right now, but with two stop bits instead of one.
    ctx = Connect(9600, 2);
    EXPECT_TRUE(Unanswered(kRegId)) << "with two stop bits";
}

TEST_F(SimulatorTest, NewLineSettingsTakeEffectAtRestart)
{
    // Code 6 is stored at once but takes effect only at the next restart; the reconnect below
    // finds the module at 19200.
    EXPECT_EQ(WriteError(kRegBaudCode, 6), 0);
    EXPECT_EQ(Read(kRegBaudCode), 6) << "still heard at 9600 before the restart";
    EXPECT_EQ(WriteError(kRegRestart, kRestartKey), 0);
    // After the restart key the module listens at the new rate, so the old line hears nothing.
    EXPECT_TRUE(Unanswered(kRegId)) << "no longer heard at 9600";
    Close(ctx);
    ctx = Connect(19200, 1);
    EXPECT_EQ(Read(kRegBaudCode), 6);
}

TEST_F(SimulatorTest, PowerOnValueIsTakenAtRestart)
{
    // After the restart the output holds the power-on value, not the value last written.
    EXPECT_EQ(WriteError(kRegPowerOnValue, 1234), 0);
    EXPECT_EQ(WriteError(kRegOutputValue, 50), 0);
    EXPECT_EQ(WriteError(kRegRestart, kRestartKey), 0);
    EXPECT_EQ(Read(kRegOutputValue), 1234);
}

TEST_F(SimulatorTest, ResetKeyOnlyWithinTwoSecondsOfAStart)
{
    // The new station takes effect at the restart below.
    EXPECT_EQ(WriteError(kRegStationAddress, 9), 0);
    // Just over two seconds later, the reset key is refused as an illegal value.
    sim.clockMs += 2001;
    EXPECT_EQ(WriteError(kRegReset, kResetKey), EMBXILVAL);
    EXPECT_EQ(WriteError(kRegRestart, kRestartKey), 0);
    modbus_set_slave(ctx, 9);
    // At 1.5 s after the restart, the request is inside the window that the restart opened again.
    sim.clockMs += 1500;
    std::uint16_t echo[1] = {0};
    // The echo carries the key; the module is then back at station 1, 9600 8N1.
    ASSERT_EQ(modbus_write_register(ctx, kRegReset, kResetKey), 1) << modbus_strerror(errno);
    // After the reset the module answers at station 1 again, not at station 9.
    modbus_set_slave(ctx, 1);
    EXPECT_EQ(modbus_read_registers(ctx, kRegStationAddress, 1, echo), 1);
    EXPECT_EQ(echo[0], 1);
}

// A module at 56000, a rate a pseudo-terminal is set to by its number (termios2), as a master
// sets it: the simulator reads the rate off its pseudo-terminal and answers there, and not at
// 57600, 3% away.
TEST(SimulatorRates, AModuleAt56000AnswersALineSetToItByItsNumberOnly)
{
    ModuleConfig at56000;
    // Code 9 is the module's 56000 setting, as the log line this test waits for shows.
    at56000.baudCode = 9;
    SimHarness sim(at56000);
    const int fd = ::open(sim.Link().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(fd, &raw), 0);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B57600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);
    const Bytes request = RequestFrame(1, ReadHolding(kRegId));
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Instead of answering, the simulator logs that the line's rate and the module's do not match;
    // WaitFor keeps checking until that line appears.
    EXPECT_TRUE(WaitFor([&] { return sim.LogText().find("line at 57600 1 stop, module at 56000 1 stop") != std::string::npos; }))
        << sim.LogText();

    // The exact rate is set by its number and read back, so the request below goes out at 56000.
    ASSERT_TRUE(SetPtyRate(fd, 56000));
    ASSERT_EQ(PtyRateOf(fd), 56000);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes reply;
    pollfd p{fd, POLLIN, 0};
    std::uint8_t buf[64];
    // A read of one register is answered in 7 bytes: station, function, byte count, two data bytes
    // and the CRC. The loop stops when those are in, when a poll times out or when a read fails.
    while (reply.size() < 7 && ::poll(&p, 1, kWatchdogMs) > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.insert(reply.end(), buf, buf + n);
    }
    ASSERT_EQ(reply.size(), 7u) << sim.LogText();
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{0x01, 0x03, 0x02, 0x3A, 0x7C})) << "the ID";
    EXPECT_TRUE(CrcChecks(reply.data(), reply.size()));
    ::close(fd);
}

TEST(SimulatorFaults, ForcedErrorMarks)
{
    // Before the master connects, the callback forces faults on the module: channel 2 and the
    // temperature carry kReadingError, and the two Zoltex readings carry the open and over marks.
    SimHarness sim(ModuleConfig{}, Knobs{}, [](Module& m) {
        m.ForceChannelError(2, true);
        m.ForceTemperatureError(true);
        m.ForceZoltex(0, kZoltexOpen);
        m.ForceZoltex(1, kZoltexOver);
    });
    modbus_t* c = modbus_new_rtu(sim.Link().c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(c, 1);
    ASSERT_EQ(modbus_connect(c), 0);
    std::uint16_t v[8] = {};
    ASSERT_EQ(modbus_read_registers(c, kRegChannelValue, 8, v), 8);
    EXPECT_EQ(static_cast<std::int16_t>(v[2]), kReadingError);
    // Channel 3 stays normal, because the forced fault covers only its own channel.
    EXPECT_NE(static_cast<std::int16_t>(v[3]), kReadingError);
    ASSERT_EQ(modbus_read_registers(c, kRegTemperature, 1, v), 1);
    EXPECT_EQ(static_cast<std::int16_t>(v[0]), kReadingError);
    ASSERT_EQ(modbus_read_registers(c, kRegZoltexReading, 2, v), 2);
    EXPECT_EQ(v[0], kZoltexOpen);
    EXPECT_EQ(v[1], kZoltexOver);
    modbus_close(c);
    modbus_free(c);
}

TEST(SimulatorFaults, ASilentPortNeverAnswers)
{
    // nullopt gives a port with no module behind it.
    SimHarness silent(std::nullopt);
    modbus_t* c = modbus_new_rtu(silent.Link().c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(c, 1);
    // 200 ms is enough, since nothing will ever answer.
    modbus_set_response_timeout(c, 0, 200000);
    ASSERT_EQ(modbus_connect(c), 0);
    std::uint16_t v = 0;
    EXPECT_EQ(modbus_read_registers(c, kRegId, 1, &v), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    modbus_close(c);
    modbus_free(c);
}

} // namespace
