// The exchange engine: replies in pieces, late replies, cut and foreign frames, on a virtual
// line; then the same table on real pseudo-terminals against the module simulator and against
// an independent Modbus slave (libmodbus) behind a relay that hands its replies over in pieces.
#include "dcb_line.h"
#include "engine.h"
#include "fake_line.h"
#include "fake_sio.h"
#include "pty_pair.h"
#include "pty_rate.h"
#include "request.h"
#include "rtu.h"
#include "serial_rates.h"
#include "serial_transport.h"
#include "sim_harness.h"
#include "wait_for.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace {

using kv31::Outcome;

// What a module answers, as the simulator and the libmodbus slave below both hold it.
constexpr std::uint16_t kId = 14972, kPower1 = 111, kPower2 = 222;

// The four shapes of reply: one register, several, a write's echo and an exception.
struct Shape {
    const char* name;
    kv31::Request request;
    Outcome outcome;
    std::vector<std::uint16_t> values; // of a read
};
const std::vector<Shape>& Shapes()
{
    static const std::vector<Shape> shapes = {
        {"ReadOne", kv31::ReadHolding(kv31::kRegId), Outcome::Answer, {kId}},
        {"ReadTwo", kv31::ReadHolding(kv31::kRegPowerOnValue, 2), Outcome::Answer, {kPower1, kPower2}},
        {"Write", kv31::WriteSingle(kv31::kRegOutputValue, 1234), Outcome::Answer, {}},
        {"Exception", kv31::ReadHolding(0x7000), Outcome::Exception, {}},
    };
    return shapes;
}

void ExpectRight(const Shape& shape, const kv31::ExchangeResult& r)
{
    ASSERT_EQ(r.outcome, shape.outcome) << shape.name << ": " << kv31::Describe(r);
    if (shape.outcome == Outcome::Exception) {
        EXPECT_EQ(r.exceptionCode, kv31::exception::kIllegalDataAddress) << shape.name;
    }
    for (std::size_t i = 0; i < shape.values.size(); ++i)
        EXPECT_EQ(kv31::ReplyValue(r.reply, i), shape.values[i]) << shape.name << " value " << i;
    if (shape.request.function == kv31::fn::kWriteSingle) {
        EXPECT_EQ(r.reply.pdu, kv31::RequestPdu(shape.request)) << "a write is answered by its echo";
    }
}

// A reply as a module gives it to `frame`.
Bytes ModuleReply(const Bytes& frame)
{
    const auto rtu = modbus::DecodeRtu(frame);
    const auto request = rtu ? kv31::ParseRequest(rtu->pdu) : std::nullopt;
    if (!request)
        return {};
    if (request->function == kv31::fn::kWriteSingle)
        return frame;
    Bytes r{1, request->function};
    if (request->reg == 0x7000) {
        r = {1, static_cast<std::uint8_t>(request->function | kv31::fn::kExceptionBit), kv31::exception::kIllegalDataAddress};
    } else {
        r.push_back(static_cast<std::uint8_t>(request->count * 2));
        for (std::uint16_t i = 0; i < request->count; ++i) {
            const std::uint16_t reg = static_cast<std::uint16_t>(request->reg + i);
            const std::uint16_t v = reg == kv31::kRegId ? kId : reg == kv31::kRegPowerOnValue ? kPower1 : kPower2;
            r.push_back(static_cast<std::uint8_t>(v >> 8));
            r.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
    }
    modbus::AppendCrc(r);
    return r;
}

class EngineOnVirtualLine : public testing::Test {
protected:
    FakeLine line;
    kv31::RtuFramer framer;
    kv31::Engine engine{line, framer, [this] { return line.Now(); }};
    kv31::ExchangeOptions options;
    EngineOnVirtualLine()
    {
        options.responseTimeoutMs = 100;
        options.byteTimeoutMs = 50;
        options.retries = 1;
    }
};

struct Pieces {
    std::size_t chunk;
    int gapMs;
};

class EnginePieces : public EngineOnVirtualLine, public testing::WithParamInterface<Pieces> {};

TEST_P(EnginePieces, EveryShapeIsReadWholeWhateverThePieces)
{
    line.responder = [](const Bytes& frame, std::int64_t now) {
        return FakeLine::Chunked(ModuleReply(frame), now, 5, GetParam().chunk, GetParam().gapMs);
    };
    options.byteTimeoutMs = 45;
    for (const Shape& shape : Shapes()) {
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, shape.request), kv31::JudgeReply, options);
        ExpectRight(shape, r);
        EXPECT_EQ(r.attempts, 1) << shape.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EnginePieces,
                         testing::Values(Pieces{1, 0}, Pieces{1, 40}, Pieces{2, 17}, Pieces{3, 40}, Pieces{4, 5}, Pieces{5, 40}, Pieces{7, 30}),
                         [](const testing::TestParamInfo<Pieces>& p) {
                             return "Chunk" + std::to_string(p.param.chunk) + "Gap" + std::to_string(p.param.gapMs);
                         });

TEST_F(EngineOnVirtualLine, APieceLaterThanTheByteTimeoutNeverGivesAWrongValue)
{
    // The tail of each reply comes 80 ms after its head: every attempt is cut short, and the
    // tail is discarded while the line settles instead of starting the next reply.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 5, 3, 80); };
    const kv31::ExchangeResult cut = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    EXPECT_EQ(cut.outcome, Outcome::Corrupted);
    EXPECT_EQ(cut.attempts, 2);
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 5, 7, 0); };
    ExpectRight(Shapes()[1], engine.Exchange(kv31::FrameOf(1, Shapes()[1].request), kv31::JudgeReply, options));
    EXPECT_EQ(engine.stats().corrupted, 2);
}

TEST_F(EngineOnVirtualLine, ALateReplyIsNeverTakenForTheNextRequest)
{
    // Every reply comes 150 ms after its request, beyond the 100 ms timeout.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 150, 255, 0); };
    for (const Shape& shape : {Shapes()[1], Shapes()[0]}) {
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, shape.request), kv31::JudgeReply, options);
        EXPECT_EQ(r.outcome, Outcome::Timeout) << shape.name << ": " << kv31::Describe(r);
    }
    // On time again: the next answer is the right one, with nothing left over in between.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 20, 255, 0); };
    for (const Shape& shape : Shapes())
        ExpectRight(shape, engine.Exchange(kv31::FrameOf(1, shape.request), kv31::JudgeReply, options));
}

TEST_F(EngineOnVirtualLine, ALateTailThenAFreshReplyAndAnotherStationInBetween)
{
    int call = 0;
    line.responder = [&](const Bytes& frame, std::int64_t now) {
        std::vector<FakeLine::Arrival> out;
        const Bytes reply = ModuleReply(frame);
        if (call++ == 0) {
            // The tail of some earlier reply, then station 9's answer, then ours.
            out.push_back({now + 3, {0x3A, 0x7C, 0x12}});
            Bytes other = reply;
            other[0] = 9;
            other.resize(other.size() - 2);
            modbus::AppendCrc(other);
            out.push_back({now + 40, other});
        }
        for (auto& a : FakeLine::Chunked(reply, now, 60, 4, 5))
            out.push_back(a);
        return out;
    };
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, Shapes()[1].request), kv31::JudgeReply, options);
    ExpectRight(Shapes()[1], r);
    EXPECT_EQ(r.attempts, 2) << "the first attempt is spoilt and its line left to settle";
}

TEST_F(EngineOnVirtualLine, AReplyOfAnotherStationIsAMismatchNotAnAnswer)
{
    line.responder = [](const Bytes& frame, std::int64_t now) {
        Bytes other = ModuleReply(frame);
        other[0] = 2;
        other.resize(other.size() - 2);
        modbus::AppendCrc(other);
        return FakeLine::Chunked(other, now, 10, 255, 0);
    };
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    EXPECT_EQ(r.outcome, Outcome::Mismatched);
    EXPECT_EQ(engine.stats().mismatched, 2);
    EXPECT_EQ(engine.stats().retries, 1);
}

TEST_F(EngineOnVirtualLine, StaleBytesBeforeARequestAreDiscarded)
{
    line.pending.push_back({line.now, {0x01, 0x03, 0x02}});
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 10, 255, 0); };
    ExpectRight(Shapes()[0], engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options));
}

TEST_F(EngineOnVirtualLine, AnInterruptEndsAWaitAtOnce)
{
    std::atomic<bool> stop{true};
    engine.interrupt = &stop;
    options.responseTimeoutMs = 60000;
    const std::int64_t before = line.now;
    EXPECT_EQ(engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options).outcome, Outcome::Interrupted);
    EXPECT_LE(line.now - before, kv31::Engine::kSliceMs);
}

TEST_F(EngineOnVirtualLine, SettlingALineThatNeverFallsQuietEndsAfterTenQuietPeriods)
{
    // A babbling device: a byte every 20 ms for a minute. The first byte starts a reply whose
    // rest never comes within the byte timeout, so the engine settles: the 100 ms of quiet it
    // waits for never come, and only its cap of ten such periods ends the wait.
    constexpr int kGapMs = 20;
    const std::int64_t start = line.now;
    const std::int64_t babbleEnds = start + 60000;
    for (std::int64_t at = start + 5; at < babbleEnds; at += kGapMs)
        line.pending.push_back({at, {0x55}});
    options.retries = 0;
    options.byteTimeoutMs = 15;
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options);
    EXPECT_EQ(r.outcome, Outcome::Corrupted) << kv31::Describe(r);
    // The cut reply ends 5 + 15 ms after the request; settling then takes ten periods, give or
    // take the babble's last gap.
    const std::int64_t settleFrom = start + 5 + options.byteTimeoutMs;
    const std::int64_t cap = 10 * static_cast<std::int64_t>(options.responseTimeoutMs);
    EXPECT_GE(line.now, settleFrom + cap) << "it settled while the line babbled";
    EXPECT_LE(line.now, settleFrom + cap + kGapMs) << "settling lasted " << line.now - settleFrom << " ms on a line babbling for "
                                                    << babbleEnds - settleFrom << " ms";

    // Once the device is quiet the line answers as before.
    line.pending.clear();
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(ModuleReply(frame), now, 10, 255, 0); };
    ExpectRight(Shapes()[0], engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options));
}

// Listening after a complete reply, as readdress does to hear a second module on the line.
struct AfterCase {
    const char* name;
    int secondAtMs; // when a second module's reply starts after the first has ended; -1: none
    bool sameChunk; // the second reply comes in the same read as the first
};

class EngineListensAfter : public EngineOnVirtualLine, public testing::WithParamInterface<AfterCase> {};

TEST_P(EngineListensAfter, WhatFollowsACompleteReplyIsKeptApart)
{
    const AfterCase& c = GetParam();
    Bytes second = ModuleReply(kv31::RequestFrame(1, Shapes()[0].request));
    second[0] = 7; // another module's station
    second.resize(second.size() - 2);
    modbus::AppendCrc(second);
    std::int64_t firstEnds = 0;
    line.responder = [&](const Bytes& frame, std::int64_t now) {
        const Bytes first = ModuleReply(frame);
        firstEnds = now + 10;
        std::vector<FakeLine::Arrival> out;
        if (c.sameChunk) {
            Bytes both = first;
            both.insert(both.end(), second.begin(), second.end());
            out.push_back({firstEnds, both});
        } else {
            out.push_back({firstEnds, first});
            if (c.secondAtMs >= 0)
                out.push_back({firstEnds + c.secondAtMs, second});
        }
        return out;
    };
    options.listenAfterReplyMs = 30;
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options);
    ExpectRight(Shapes()[0], r);
    const bool expectSecond = c.sameChunk || (c.secondAtMs >= 0 && c.secondAtMs < options.listenAfterReplyMs);
    EXPECT_EQ(r.after, expectSecond ? second : Bytes{}) << GetHEXString(r.after);
    // Listening ends once the line has been quiet for the listening time after the last byte.
    const std::int64_t lastByte = expectSecond && !c.sameChunk ? firstEnds + c.secondAtMs : firstEnds;
    EXPECT_EQ(line.now, lastByte + options.listenAfterReplyMs);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineListensAfter,
                         testing::Values(AfterCase{"Alone", -1, false}, AfterCase{"SecondRightAfter", 1, false},
                                         AfterCase{"SecondJustInTime", 29, false}, AfterCase{"SecondTooLate", 45, false},
                                         AfterCase{"SecondInTheSameRead", 0, true}),
                         [](const testing::TestParamInfo<AfterCase>& p) { return std::string(p.param.name); });

TEST_F(EngineOnVirtualLine, WithoutListeningTwoRepliesInOneReadAreCorrupted)
{
    line.responder = [](const Bytes& frame, std::int64_t now) {
        Bytes both = ModuleReply(frame);
        const Bytes again = both;
        both.insert(both.end(), again.begin(), again.end());
        return std::vector<FakeLine::Arrival>{{now + 10, both}};
    };
    options.retries = 0;
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options);
    EXPECT_EQ(r.outcome, Outcome::Corrupted);
    EXPECT_TRUE(r.after.empty());
}

TEST_F(EngineOnVirtualLine, APortThatFailsIsAPortErrorWithoutRetries)
{
    line.open = false;
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, Shapes()[0].request), kv31::JudgeReply, options);
    EXPECT_EQ(r.outcome, Outcome::PortError);
    EXPECT_EQ(r.attempts, 1);
}

// ---- Real bytes on pseudo-terminals ---------------------------------------------------------

// An independent slave: libmodbus's RTU server on one pseudo-terminal, with a relay that passes
// requests on at once and hands replies over in pieces, as a USB adapter does.
class ChunkedModbusSlave {
public:
    ChunkedModbusSlave(std::size_t chunk, int gapMs)
        : m_chunk(chunk)
        , m_gapMs(gapMs)
    {
        char near[128] = {}, far[128] = {};
        if (::openpty(&m_toolMaster, &m_toolSlave, near, nullptr, nullptr) != 0 || ::openpty(&m_slaveMaster, &m_slaveSlave, far, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        for (int fd : {m_toolMaster, m_slaveMaster}) {
            termios tio{};
            ::tcgetattr(fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
        m_toolPath = near;
        m_mapping = modbus_mapping_new(0, 0, 0x300, 0);
        m_mapping->tab_registers[kv31::kRegId] = kId;
        m_mapping->tab_registers[kv31::kRegPowerOnValue] = kPower1;
        m_mapping->tab_registers[kv31::kRegPowerOnValue + 1] = kPower2;
        m_ctx = modbus_new_rtu(far, 9600, 'N', 8, 1);
        modbus_set_slave(m_ctx, 1);
        modbus_set_indication_timeout(m_ctx, 0, 100000);
        if (modbus_connect(m_ctx) != 0)
            throw std::runtime_error("modbus_connect");
        m_server = std::thread([this] { Serve(); });
        m_relay = std::thread([this] { Relay(); });
    }
    ~ChunkedModbusSlave()
    {
        m_stop = true;
        m_relay.join();
        m_server.join();
        modbus_close(m_ctx);
        modbus_free(m_ctx);
        modbus_mapping_free(m_mapping);
        for (int fd : {m_toolMaster, m_toolSlave, m_slaveMaster, m_slaveSlave})
            ::close(fd);
    }
    const std::string& Path() const { return m_toolPath; }

private:
    void Serve()
    {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!m_stop) {
            const int n = modbus_receive(m_ctx, query);
            if (n > 0)
                modbus_reply(m_ctx, query, n, m_mapping);
        }
    }
    void Relay()
    {
        using Clock = std::chrono::steady_clock;
        Bytes queue;
        Clock::time_point nextPiece{};
        while (!m_stop) {
            pollfd fds[2] = {{m_toolMaster, POLLIN, 0}, {m_slaveMaster, POLLIN, 0}};
            ::poll(fds, 2, 2);
            std::uint8_t buf[512];
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(m_toolMaster, buf, sizeof buf);
                if (n > 0 && ::write(m_slaveMaster, buf, static_cast<std::size_t>(n)) != n)
                    return;
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(m_slaveMaster, buf, sizeof buf);
                if (n > 0) {
                    if (queue.empty())
                        nextPiece = Clock::now();
                    queue.insert(queue.end(), buf, buf + n);
                }
            }
            if (!queue.empty() && Clock::now() >= nextPiece) {
                const std::size_t k = std::min(m_chunk, queue.size());
                if (::write(m_toolMaster, queue.data(), k) != static_cast<ssize_t>(k))
                    return;
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
                nextPiece = Clock::now() + std::chrono::milliseconds(m_gapMs);
            }
        }
    }

    std::size_t m_chunk;
    int m_gapMs;
    int m_toolMaster = -1, m_toolSlave = -1, m_slaveMaster = -1, m_slaveSlave = -1;
    std::string m_toolPath;
    modbus_t* m_ctx = nullptr;
    modbus_mapping_t* m_mapping = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_server, m_relay;
};

struct LineCase {
    bool simulator; // else the libmodbus slave
    std::size_t chunk;
    int gapMs;
};

class EngineOnRealLine : public testing::TestWithParam<LineCase> {};

TEST_P(EngineOnRealLine, EveryShapeComesRightWhateverThePieces)
{
    const LineCase& c = GetParam();
    std::unique_ptr<SimHarness> sim;
    std::unique_ptr<ChunkedModbusSlave> slave;
    std::string device;
    if (c.simulator) {
        ModuleConfig config;
        config.powerOn = {kPower1, kPower2};
        Knobs knobs;
        knobs.chunkBytes = c.chunk;
        knobs.chunkGapMs = c.gapMs;
        sim = std::make_unique<SimHarness>(config, knobs);
        device = sim->Link();
    } else {
        slave = std::make_unique<ChunkedModbusSlave>(c.chunk, c.gapMs);
        device = slave->Path();
    }
    kv31::SerialTransport transport(device, {});
    std::string error;
    ASSERT_TRUE(transport.Open(error)) << error;
    kv31::RtuFramer framer;
    kv31::Engine engine(transport, framer);
    // Waits far beyond the gaps between pieces, as a loaded machine stretches a 40 ms gap at
    // will: what is tested here is that the pieces on a real line are joined into the reply of
    // one attempt (no retry). The byte timeout's own timing is the virtual line's to test
    // (EnginePieces).
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 10000;
    options.byteTimeoutMs = 5000;
    options.retries = 0;
    for (const Shape& shape : Shapes())
        ExpectRight(shape, engine.Exchange(kv31::FrameOf(1, shape.request), kv31::JudgeReply, options));
}

std::vector<LineCase> LineCases()
{
    std::vector<LineCase> cases;
    for (bool simulator : {true, false})
        for (std::size_t chunk = 1; chunk <= 7; ++chunk)
            for (int gap : {0, 20, 40})
                cases.push_back({simulator, chunk, gap});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EngineOnRealLine, testing::ValuesIn(LineCases()), [](const testing::TestParamInfo<LineCase>& p) {
    return std::string(p.param.simulator ? "Simulator" : "Libmodbus") + "Chunk" + std::to_string(p.param.chunk) + "Gap"
         + std::to_string(p.param.gapMs);
});

TEST(EngineOnRealLineTiming, ALateSimulatorReplyIsNeverTakenForTheNextRead)
{
    // The simulator answers 150 ms late. With a 100 ms timeout a read times out (or, when a
    // loaded machine looks late, gets its own reply); it never gets the late reply to the read
    // before, which carries another register's value. With a timeout far beyond the delay
    // every read is right.
    ModuleConfig config;
    config.powerOn = {kPower1, kPower2};
    Knobs knobs;
    knobs.replyDelayMs = 150;
    SimHarness sim(config, knobs);
    kv31::SerialTransport transport(sim.Link(), {});
    std::string error;
    ASSERT_TRUE(transport.Open(error)) << error;
    kv31::RtuFramer framer;
    kv31::Engine engine(transport, framer);
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 100;
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> reads = {
        {kv31::kRegPowerOnValue, kPower1}, {kv31::kRegPowerOnValue + 1, kPower2}, {kv31::kRegId, kId}};
    for (const auto& [reg, value] : reads) {
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(reg)), kv31::JudgeReply, options);
        if (r.ok()) {
            EXPECT_EQ(kv31::ReplyValue(r.reply, 0), value) << "register " << reg << " got another read's reply";
        } else {
            EXPECT_EQ(r.outcome, Outcome::Timeout) << reg << ": " << kv31::Describe(r);
        }
    }
    options.responseTimeoutMs = kWatchdogMs;
    options.settleMs = 100;
    for (const auto& [reg, value] : reads) {
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(reg)), kv31::JudgeReply, options);
        ASSERT_TRUE(r.ok()) << kv31::Describe(r);
        EXPECT_EQ(kv31::ReplyValue(r.reply, 0), value);
    }
}

// A line that takes nothing: a pseudo-terminal whose far end never reads fills up after some
// KiB. The write gives up with the reason instead of hanging, and the port is still there once
// the line takes data again.
TEST(SerialTransportWrite, ALineThatTakesNothingFailsTheWriteWithTheReason)
{
    PtyPair line;
    kv31::SerialTransport transport(line.Path(), {});
    std::string error;
    ASSERT_TRUE(transport.Open(error)) << error;
    const Bytes block(1024, 0x55);
    bool failed = false;
    std::size_t written = 0;
    for (int i = 0; i < 4096 && !failed; ++i) {
        failed = !transport.Write(block);
        written += failed ? 0 : block.size();
    }
    ASSERT_TRUE(failed) << written << " bytes went into a line nobody reads";
    EXPECT_EQ(transport.LastError(), line.Path() + ": the line takes no data");
    EXPECT_TRUE(transport.IsOpen()) << "a full line is no lost device";

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            line.Read(4096, 20);
    });
    EXPECT_TRUE(transport.Write(block)) << transport.LastError();
    stop = true;
    reader.join();
}

// ---- Rates ---------------------------------------------------------------------------------

TEST(PcRates, EveryRateOfTheModuleIsOneAPortIsSetTo)
{
    std::vector<int> moduleRates;
    for (int rate : kv31::kModuleBaudRates)
        if (rate > 0)
            moduleRates.push_back(rate);
    EXPECT_EQ(kv31::SettableRates(kv31::kModuleBaudRates), moduleRates);
    for (int rate : {43000, 56000})
        EXPECT_TRUE(kv31::SerialTransport::RateSupported(rate)) << rate;
    // Zeros, rates without a row and repeats are left out; the order is the one given.
    const int wanted[] = {0, 115200, 14400, 43000, 115200, 300};
    EXPECT_EQ(kv31::SettableRates(wanted), (std::vector<int>{115200, 43000, 300}));
}

TEST(PcRates, ARateReportedBackIsTheOneAskedWithinTwoPercent)
{
    struct Case {
        int asked, actual;
        bool held;
    };
    for (const Case& c : {Case{56000, 56000, true}, Case{56000, 55944, true}, Case{56000, 57120, true}, Case{56000, 57121, false},
                          Case{56000, 54879, false}, Case{43000, 38400, false}, Case{43000, 43860, true}, Case{9600, 0, false},
                          Case{9600, -22, false}, Case{0, 0, false}})
        EXPECT_EQ(kv31::RateHeld(c.asked, c.actual), c.held) << c.asked << " reported as " << c.actual;
}

// The fields of a Win32 device control block that FillLine sets, as <windows.h> names them.
struct DcbFields {
    unsigned long BaudRate = 1;
    unsigned long fParity : 1 = 0;
    unsigned char ByteSize = 7, Parity = 9, StopBits = 9;
};

TEST(PcRates, TheDeviceControlBlockTakesEachRateByItsNumber)
{
    using kv31::PortParity, kv31::PortStopBits;
    struct Case {
        kv31::PortLine line;
        unsigned char parity, stopBits;
        bool fParity;
    };
    for (const Case& c : {Case{{9600, PortParity::None, PortStopBits::One}, kv31::dcb::kNoParity, kv31::dcb::kOneStopBit, false},
                          Case{{43000, PortParity::Even, PortStopBits::One}, kv31::dcb::kEvenParity, kv31::dcb::kOneStopBit, true},
                          Case{{56000, PortParity::Odd, PortStopBits::Two}, kv31::dcb::kOddParity, kv31::dcb::kTwoStopBits, true},
                          Case{{921600, PortParity::None, PortStopBits::Two}, kv31::dcb::kNoParity, kv31::dcb::kTwoStopBits, false}}) {
        DcbFields dcb;
        ASSERT_TRUE(kv31::dcb::FillLine(dcb, c.line)) << c.line.rate;
        EXPECT_EQ(dcb.BaudRate, static_cast<unsigned long>(c.line.rate));
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, c.parity) << c.line.rate;
        EXPECT_EQ(dcb.fParity, c.fParity ? 1u : 0u) << c.line.rate;
        EXPECT_EQ(dcb.StopBits, c.stopBits) << c.line.rate;
    }
    // Every rate of the module goes in as itself.
    for (int rate : kv31::SettableRates(kv31::kModuleBaudRates)) {
        DcbFields dcb;
        ASSERT_TRUE(kv31::dcb::FillLine(dcb, kv31::PortLine{rate}));
        EXPECT_EQ(dcb.BaudRate, static_cast<unsigned long>(rate));
    }
    // A rate without a row leaves the block as it was.
    DcbFields untouched;
    EXPECT_FALSE(kv31::dcb::FillLine(untouched, kv31::PortLine{14400}));
    EXPECT_EQ(untouched.BaudRate, 1u);
    EXPECT_EQ(untouched.ByteSize, 7);
}

// A pseudo-terminal keeps any rate set on it: the rate the transport set is the one the kernel
// holds, whether termios has a constant for it or it went by its number.
TEST(SerialTransportRates, APortIsSetToEachRateAndTheKernelHoldsIt)
{
    PtyPair line;
    kv31::SerialTransport transport(line.Path(), kv31::PortLine{56000, kv31::PortParity::None, kv31::PortStopBits::Two});
    std::string error;
    ASSERT_TRUE(transport.Open(error)) << error;
    EXPECT_EQ(PtyRateOf(line.NearEnd()), 56000);
    for (int rate : {9600, 43000, 115200, 56000, 1200, 43000}) {
        ASSERT_TRUE(transport.Reconfigure(kv31::PortLine{rate})) << rate << ": " << transport.LastError();
        EXPECT_EQ(PtyRateOf(line.NearEnd()), rate);
        EXPECT_EQ(transport.Line().rate, rate);
    }
    // Bytes cross at a rate set by its number as at any other.
    const Bytes request = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    ASSERT_TRUE(transport.Write(request));
    EXPECT_EQ(line.Read(request.size()), request);
}

TEST(SerialTransportRates, ARateWithoutARowIsRefusedBeforeThePortIsTouched)
{
    PtyPair line;
    kv31::SerialTransport transport(line.Path(), kv31::PortLine{14400});
    std::string error;
    EXPECT_FALSE(transport.Open(error));
    EXPECT_TRUE(transport.RefusedSettings());
    EXPECT_EQ(error, line.Path() + ": the port cannot use these line settings (14400 baud is not a rate of this system's ports)");
    EXPECT_FALSE(transport.IsOpen());
}

// A port that refuses its settings says the system's reason. A pseudo-terminal whose far end has
// gone refuses every terminal call with EIO, at a rate set by its number as at any other; the
// settings in force stay what they were.
TEST(SerialTransportRates, APortThatRefusesItsSettingsGivesTheSystemsReason)
{
    for (int rate : {56000, 19200}) {
        PtyPair line;
        kv31::SerialTransport transport(line.Path(), kv31::PortLine{9600});
        std::string error;
        ASSERT_TRUE(transport.Open(error)) << error;
        line.CloseFarEnd();
        EXPECT_FALSE(transport.Reconfigure(kv31::PortLine{rate}));
        EXPECT_TRUE(transport.RefusedSettings());
        EXPECT_EQ(transport.LastError(), line.Path() + ": the port cannot use these line settings (" + std::strerror(EIO) + ")") << rate;
        EXPECT_EQ(transport.Line().rate, 9600);
    }
}

// Reply times are kept as counts by the millisecond: exact where a list of them would be, with
// memory that stays put however many replies a long session sees.
TEST(ReplyTimes, MedianAndLargestAsOfTheWholeList)
{
    struct Case {
        std::vector<int> times;
        std::optional<int> median, largest;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{9}, 9, 9},
        {{4, 1, 3, 2}, 2, 4},     // even: the mean of 2 and 3, rounded down
        {{10, 10, 10}, 10, 10},
        {{5, 1, 5, 100, 5}, 5, 100},
        {{3, 8}, 5, 8},
    };
    for (const Case& c : cases) {
        kv31::ReplyTimes whole, merged, half;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            whole.Add(c.times[i]);
            (i % 2 ? half : merged).Add(c.times[i]);
        }
        merged.Merge(half);
        for (const kv31::ReplyTimes* t : {&whole, &merged}) {
            EXPECT_EQ(t->Count(), static_cast<long>(c.times.size()));
            EXPECT_EQ(t->Median(), c.median) << c.times.size() << " times";
            EXPECT_EQ(t->Largest(), c.largest) << c.times.size() << " times";
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

