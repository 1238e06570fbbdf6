// Modules behind gateways at the engine's level: Modbus TCP framing on a virtual connection
// (replies in pieces, other transactions, other protocols, false lengths, gateway exceptions),
// gateway addresses as users write them, and the TCP transport on real loopback sockets
// (refused, dropped mid-exchange, connected again, no connection in time).
#include "engine.h"
#include "fake_line.h"
#include "gateway.h"
#include "framer.h"
#include "loopback.h"
#include "request.h"
#include "tcp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using kv31::Outcome;

// The values the fake gateway reads back: kId for kRegId, kPower1 for kRegPowerOnValue, and
// kPower2 for any other register.
constexpr std::uint16_t kId = 14972, kPower1 = 111, kPower2 = 222;

// Reads a big-endian 16-bit word from bytes at and at+1. For example, {0x3A, 0x7C} gives 0x3A7C.
// The caller must make sure at+1 is inside the buffer.
std::uint16_t Word(const Bytes& f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

// What a gateway sends back for an MBAP request: the module's answer (or exception 02 for
// register 0x7000, or `gatewayException` when set) under the request's header, with the
// transaction shifted by `transactionShift`.
Bytes GatewayReply(const Bytes& request, int transactionShift = 0, std::uint8_t gatewayException = 0)
{
    // The MBAP header lays out bytes 0-1 as the transaction, 2-3 as the protocol, 4-5 as the
    // length and 6 as the unit. The function is at 7, so the register is read at 8 and the count
    // at 10.
    const std::uint8_t unit = request[6];
    const std::uint8_t function = request[7];
    const std::uint16_t reg = Word(request, 8), count = Word(request, 10);
    Bytes pdu{function};
    // An exception PDU is the function with the exception bit set, followed by one code byte. An
    // explicit gatewayException takes the place of the 02 given for register 0x7000.
    if (gatewayException != 0 || reg == 0x7000) {
        pdu = {static_cast<std::uint8_t>(function | kv31::fn::kExceptionBit), gatewayException ? gatewayException : kv31::exception::kIllegalDataAddress};
    } else if (function == kv31::fn::kWriteSingle) {
        // A write single is answered by echoing the request's function and data unchanged.
        pdu.assign(request.begin() + 7, request.end());
    } else {
        // The byte count is twice the register count. For example, a two-register read gets 4
        // here, followed by one big-endian word per register.
        pdu.push_back(static_cast<std::uint8_t>(count * 2));
        for (std::uint16_t i = 0; i < count; ++i) {
            const auto r = static_cast<std::uint16_t>(reg + i);
            const std::uint16_t v = r == kv31::kRegId ? kId : r == kv31::kRegPowerOnValue ? kPower1 : kPower2;
            pdu.push_back(static_cast<std::uint8_t>(v >> 8));
            pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
    }
    // The shift wraps in 16 bits, so a request under transaction 0 shifted by -1 is answered under
    // 0xFFFF.
    const auto transaction = static_cast<std::uint16_t>(Word(request, 0) + transactionShift);
    // The MBAP length counts the unit byte plus the PDU. For a one-register read the PDU is
    // function, count and two data bytes, which is 4, so the length is 5 and the whole reply is 11
    // bytes.
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    Bytes wire{static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF), 0, 0,
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), unit};
    wire.insert(wire.end(), pdu.begin(), pdu.end());
    return wire;
}

// The engine takes its time from the fake line's clock, so every timeout here runs on virtual
// time. With retries at 1, each exchange makes at most two attempts.
class MbapOnVirtualLine : public testing::Test {
protected:
    FakeLine line;
    kv31::MbapFramer framer;
    kv31::Engine engine{line, framer, [this] { return line.Now(); }};
    kv31::ExchangeOptions options;
    MbapOnVirtualLine()
    {
        options.responseTimeoutMs = 100;
        options.byteTimeoutMs = 50;
        options.retries = 1;
    }
};

// The reply arrives in pieces, as set by the responder.
TEST_F(MbapOnVirtualLine, TheLongestReadIsReadWhole)
{
    // 125 registers: 259 bytes on the wire, longer than any RTU frame.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(GatewayReply(frame), now, 5, 64, 5); };
    // For 125 registers the PDU is function, count and 250 data bytes, which is 252. Adding the
    // 7-byte MBAP header gives the 259 bytes checked below.
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(0x0100, 125)), kv31::JudgeReply, options);
    ASSERT_TRUE(r.ok()) << kv31::Describe(r);
    EXPECT_EQ(r.received.size(), 259u);
    EXPECT_EQ(r.reply.pdu.size(), 252u) << "function, count, 250 bytes";
}

// ---- Replies in pieces -------------------------------------------------------------------------

struct Shape {
    const char* name;
    kv31::Request request;
    Outcome outcome;
    std::vector<std::uint16_t> values;
};

// The parameter is the piece size passed to Chunked, so each shape is reassembled from that many
// bytes at a time.
class MbapPieces : public MbapOnVirtualLine, public testing::WithParamInterface<std::size_t> {};

TEST_P(MbapPieces, EveryShapeIsReadWholeAndHandedOnAsItsFrame)
{
    // The shapes cover a one-word read, a two-word read, a write echo and an exception, so every
    // PDU form passes through the framer.
    const std::vector<Shape> shapes = {
        {"ReadOne", kv31::ReadHolding(kv31::kRegId), Outcome::Answer, {kId}},
        {"ReadTwo", kv31::ReadHolding(kv31::kRegPowerOnValue, 2), Outcome::Answer, {kPower1, kPower2}},
        {"Write", kv31::WriteSingle(kv31::kRegOutputValue, 1234), Outcome::Answer, {}},
        {"Exception", kv31::ReadHolding(0x7000), Outcome::Exception, {}},
    };
    // A static lambda can still call GetParam here because it reaches the current test's parameter
    // without capturing anything.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(GatewayReply(frame), now, 5, GetParam(), 20); };
    for (const Shape& shape : shapes) {
        const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(7, shape.request), kv31::JudgeReply, options);
        ASSERT_EQ(r.outcome, shape.outcome) << shape.name << ": " << kv31::Describe(r);
        EXPECT_EQ(r.attempts, 1) << shape.name;
        // The frame: the unit as the station, the request's transaction, the PDU as it came.
        EXPECT_EQ(r.reply.station, 7) << shape.name;
        // The reply's transaction must equal bytes 0-1 of the request that was actually sent.
        EXPECT_EQ(r.reply.transaction, Word(r.request, 0)) << shape.name;
        // What was received is the 7-byte header followed by the PDU, where pdu.size() counts the
        // function byte plus the data.
        ASSERT_EQ(r.received.size(), 7 + r.reply.pdu.size()) << shape.name;
        EXPECT_EQ(r.reply.pdu.function, r.received[7]) << shape.name;
        // The PDU data starts at byte 8, just after the function byte.
        EXPECT_TRUE(std::equal(r.reply.pdu.data.begin(), r.reply.pdu.data.end(), r.received.begin() + 8)) << shape.name;
        for (std::size_t i = 0; i < shape.values.size(); ++i)
            EXPECT_EQ(kv31::ReplyValue(r.reply, i), shape.values[i]) << shape.name << " value " << i;
        if (shape.outcome == Outcome::Exception) {
            EXPECT_EQ(r.exceptionCode, kv31::exception::kIllegalDataAddress);
        }
        if (shape.request.function == kv31::fn::kWriteSingle) {
            // A write echo carries the register followed by the value, so the value sits at offset
            // 2 of the data.
            EXPECT_EQ(Word(r.reply.pdu.data, 2), 1234) << "the echo carries the value written";
        }
    }
    // Each request under a transaction of its own, the station as the unit.
    ASSERT_EQ(line.written.size(), shapes.size());
    // Consecutive requests must differ in transaction, or a late reply to one could pass as the
    // answer to the next.
    for (std::size_t i = 1; i < line.written.size(); ++i)
        EXPECT_NE(Word(line.written[i], 0), Word(line.written[i - 1], 0));
    for (const Bytes& w : line.written)
        EXPECT_EQ(w[6], 7);
}

// Piece sizes run from a single byte up to 255, which is more than any of these replies.
INSTANTIATE_TEST_SUITE_P(Table, MbapPieces, testing::Values(1, 3, 6, 7, 255),
                         [](const testing::TestParamInfo<std::size_t>& p) { return "Chunk" + std::to_string(p.param); });

// ---- Replies that must never be taken for the answer ------------------------------------------

struct Foreign {
    const char* name;
    // Builds a faulty reply from the request the engine wrote, so that everything except the one
    // altered field matches.
    std::function<Bytes(const Bytes& request)> reply;
    Outcome outcome;
};

class MbapForeign : public MbapOnVirtualLine, public testing::WithParamInterface<Foreign> {};

TEST_P(MbapForeign, IsRefusedOnEveryAttemptAndNeverGivesAValue)
{
    // Every attempt is answered the same faulty way, so with retries at 1 both attempts are spent
    // and the exchange still fails.
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(GetParam().reply(frame), now, 5, 255, 0); };
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    EXPECT_EQ(r.outcome, GetParam().outcome) << kv31::Describe(r);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_FALSE(r.replied) << "never decoded: " << GetHEXString(modbus::EncodeRtu(r.reply));
    // The engine's counters must not count a refused reply as an answer.
    EXPECT_EQ(engine.stats().answers, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MbapForeign,
    testing::Values(
        Foreign{"TheTransactionBefore", [](const Bytes& q) { return GatewayReply(q, -1); }, Outcome::Mismatched},
        Foreign{"TheTransactionAfter", [](const Bytes& q) { return GatewayReply(q, +1); }, Outcome::Mismatched},
        Foreign{"AnotherProtocol",
                [](const Bytes& q) {
                    Bytes r = GatewayReply(q);
                    // Byte 3 is the low byte of the protocol identifier, and a reply with a
                    // nonzero protocol is not Modbus.
                    r[3] = 1;
                    return r;
                },
                Outcome::Mismatched},
        Foreign{"ALengthLongerThanTheFrame",
                [](const Bytes& q) {
                    Bytes r = GatewayReply(q);
                    // The declared length is two bytes more than are sent, so the frame can never
                    // be completed from what arrives.
                    r[5] = static_cast<std::uint8_t>(r[5] + 2);
                    return r;
                },
                Outcome::Corrupted},
        Foreign{"ALengthShorterThanTheFrame",
                [](const Bytes& q) {
                    Bytes r = GatewayReply(q);
                    // The declared length is one byte less than what is sent, so the frame's last
                    // byte falls outside it.
                    r[5] = static_cast<std::uint8_t>(r[5] - 1);
                    return r;
                },
                Outcome::Corrupted},
        Foreign{"ALengthOf65535",
                [](const Bytes& q) {
                    Bytes r = GatewayReply(q);
                    // A length of 65535 is far beyond any Modbus frame, and the reader must refuse
                    // it rather than wait for it.
                    r[4] = r[5] = 0xFF;
                    return r;
                },
                Outcome::Corrupted},
        Foreign{"AnRtuFrame", [](const Bytes&) { return Bytes{0x01, 0x03, 0x02, 0x3A, 0x7C, 0x5A, 0xC5}; }, Outcome::Corrupted}),
    [](const testing::TestParamInfo<Foreign>& p) { return p.param.name; });

TEST_F(MbapOnVirtualLine, AnotherUnitIsAMismatchNotAnAnswer)
{
    line.responder = [](const Bytes& frame, std::int64_t now) {
        Bytes r = GatewayReply(frame);
        // The unit byte is changed from the request's station 1 to 9, and everything else is kept.
        r[6] = 9;
        return FakeLine::Chunked(r, now, 5, 255, 0);
    };
    EXPECT_EQ(engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options).outcome, Outcome::Mismatched);
}

// Timeline: the response timeout is 100 ms. The first exchange times out, and the second is sent
// at about 100 ms. The stale ID reply then lands at about 150 ms, before the second request's own
// reply at about 160 ms.
TEST_F(MbapOnVirtualLine, ALateReplyOfAnEarlierTransactionIsNeverTheAnswer)
{
    // The ID read is answered 150 ms late, past the timeout, while the power-on read waits:
    // that stale reply carries another value and must not be taken for it.
    line.responder = [](const Bytes& frame, std::int64_t now) {
        const bool late = Word(frame, 8) == kv31::kRegId;
        return FakeLine::Chunked(GatewayReply(frame), now, late ? 150 : 60, 255, 0);
    };
    // With no retries, each exchange gets exactly one chance, so the stale reply decides the
    // second outcome on its own.
    options.retries = 0;
    options.settleAfterSilence = false; // as scan: nothing waits the late reply out
    EXPECT_EQ(engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options).outcome, Outcome::Timeout);
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegPowerOnValue)), kv31::JudgeReply, options);
    ASSERT_NE(r.outcome, Outcome::Answer) << "took the ID reply for the power-on value: " << kv31::ReplyValue(r.reply, 0);
    // Mismatched and not Timeout, because a reply did arrive but under another transaction.
    EXPECT_EQ(r.outcome, Outcome::Mismatched);
    options.retries = 1;
    // With one retry allowed, the exchange reaches a reply under its own transaction and reads
    // kPower1.
    const kv31::ExchangeResult again = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegPowerOnValue)), kv31::JudgeReply, options);
    ASSERT_TRUE(again.ok()) << kv31::Describe(again);
    EXPECT_EQ(kv31::ReplyValue(again.reply, 0), kPower1);
}

// The exception code, and the words the description must contain for it.
struct GatewayException {
    std::uint8_t code;
    const char* words;
};

class MbapGatewayException : public MbapOnVirtualLine, public testing::WithParamInterface<GatewayException> {};

TEST_P(MbapGatewayException, IsAnExceptionNamedAsTheGateways)
{
    line.responder = [](const Bytes& frame, std::int64_t now) { return FakeLine::Chunked(GatewayReply(frame, 0, GetParam().code), now, 5, 255, 0); };
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    ASSERT_EQ(r.outcome, Outcome::Exception);
    EXPECT_EQ(r.exceptionCode, GetParam().code);
    EXPECT_EQ(r.attempts, 1) << "an exception is an answer: not asked again";
    EXPECT_NE(kv31::Describe(r).find(GetParam().words), std::string::npos) << kv31::Describe(r);
    // The description must also say that the gateway, not the module, gave the exception.
    EXPECT_NE(kv31::Describe(r).find("the gateway answered"), std::string::npos) << kv31::Describe(r);
}

INSTANTIATE_TEST_SUITE_P(Table, MbapGatewayException,
                         testing::Values(GatewayException{0x0A, "gateway: no path to the target"},
                                         GatewayException{0x0B, "gateway: the target did not answer"}),
                         [](const testing::TestParamInfo<GatewayException>& p) { return "Code" + std::to_string(p.param.code); });

// ---- Replies handed up as frames, whatever the framing ----------------------------------------

struct Framing {
    const char* name;
    bool tcp;
};

// The framing under test is chosen by the parameter: RTU or Modbus TCP.
class EngineFraming : public testing::TestWithParam<Framing> {
protected:
    // framer is declared before engine, so *framer already exists when engine is built from it.
    // Reordering these members would hand the engine a null framer.
    std::unique_ptr<kv31::Framer> framer = GetParam().tcp ? std::unique_ptr<kv31::Framer>(new kv31::MbapFramer)
                                                          : std::unique_ptr<kv31::Framer>(new kv31::RtuFramer);
    FakeLine line;
    kv31::Engine engine{line, *framer, [this] { return line.Now(); }};
    kv31::ExchangeOptions options;
    // Station 7, transaction 0, reading one holding register at 0x0021.
    const modbus::Frame request{7, 0, {kv31::fn::kReadHolding, {0x00, 0x21, 0x00, 0x01}}};

    // The far end answers `pdu` in the request's framing: RTU with its CRC, or Modbus TCP under
    // the request's transaction.
    void Answer(const modbus::Pdu& pdu)
    {
        // pdu and the framing are captured by value, so the responder keeps working after Answer
        // returns. In TCP, the reply copies the transaction from bytes 0-1 of the written request.
        line.responder = [pdu, tcp = GetParam().tcp](const Bytes& wire, std::int64_t now) {
            const Bytes reply = tcp ? modbus::EncodeMbap({7, Word(wire, 0), pdu}) : modbus::EncodeRtu(7, pdu);
            return FakeLine::Chunked(reply, now, 5, 3, 1);
        };
    }
    // The transaction a reply to the request last sent carries: none in RTU.
    std::uint16_t Transaction() const { return GetParam().tcp ? Word(line.written.back(), 0) : 0; }
};

TEST_P(EngineFraming, HandsTheReplyUpAsItsFrameAndPrintsTheWireBytes)
{
    // A byte count of 2 followed by one register's two bytes.
    const modbus::Pdu id{kv31::fn::kReadHolding, {0x02, 0x3A, 0x7C}};
    Answer(id);
    std::ostringstream verbose;
    engine.verbose = &verbose;
    // The verbose log below shows explain being called twice. The first call comes after sending,
    // with no reply frame and nothing received yet, so it prints "raw" and an empty hex string.
    // The second comes after decoding, with the reply.
    engine.explain = [](const modbus::Frame& q, const modbus::Frame* a, const Bytes& received) {
        return "station " + std::to_string(q.station) + (a ? " answered " + GetHEXString(a->pdu.data) : " raw " + GetHEXString(received));
    };
    std::vector<modbus::Frame> judged;
    const kv31::ExchangeResult r = engine.Exchange(
        request,
        [&](const modbus::Frame& q, const modbus::Frame& a) {
            judged = {q, a};
            return modbus::ReplyVerdict::Accepted;
        },
        options);
    ASSERT_TRUE(r.ok()) << kv31::Describe(r);
    // The expected transaction is 0 for RTU. For Modbus TCP it is taken from the request that was
    // last written.
    const modbus::Frame expected{7, Transaction(), id};
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(r.reply, expected);
    EXPECT_EQ(judged, (std::vector<modbus::Frame>{request, expected})) << "the check sees the request as given and the reply decoded";
    const Bytes wire = GetParam().tcp ? modbus::EncodeMbap(expected) : modbus::EncodeRtu(expected);
    EXPECT_EQ(r.received, wire);
    EXPECT_EQ(r.request, GetParam().tcp ? modbus::EncodeMbap({7, Transaction(), request.pdu}) : modbus::EncodeRtu(request));
    // The log alternates the label, the wire bytes in hex and explain's line, first for what was
    // sent and then for what was received.
    EXPECT_EQ(verbose.str(), "sent:\n" + GetHEXString(r.request) + "\nstation 7 raw \nreceived:\n" + GetHEXString(wire)
                                 + "\nstation 7 answered 02 3A 7C\n");
}

TEST_P(EngineFraming, TheChecksVerdictIsTheOutcome)
{
    struct Row {
        modbus::Pdu reply;
        modbus::ReplyVerdict verdict;
        Outcome outcome;
        int attempts;
    };
    // The check alone decides each outcome. Accepted gives an answer and Exception gives an
    // exception with code 2. WrongReply is asked again, so it spends two attempts under the
    // default options and still ends Mismatched.
    const Row rows[] = {
        {{kv31::fn::kReadHolding, {0x02, 0x3A, 0x7C}}, modbus::ReplyVerdict::Accepted, Outcome::Answer, 1},
        {{0x83, {0x02}}, modbus::ReplyVerdict::Exception, Outcome::Exception, 1},
        {{kv31::fn::kReadHolding, {0x02, 0x3A, 0x7C}}, modbus::ReplyVerdict::WrongReply, Outcome::Mismatched, 2},
    };
    for (const Row& row : rows) {
        Answer(row.reply);
        const kv31::ExchangeResult r =
            engine.Exchange(request, [&](const modbus::Frame&, const modbus::Frame&) { return row.verdict; }, options);
        EXPECT_EQ(r.outcome, row.outcome) << kv31::Describe(r);
        EXPECT_EQ(r.attempts, row.attempts) << "a wrong reply is asked again";
        // The reply is decoded and handed back whatever the verdict, even when the outcome is not
        // an answer.
        EXPECT_EQ(r.reply, (modbus::Frame{7, Transaction(), row.reply})) << "decoded whatever the verdict";
        EXPECT_EQ(r.exceptionCode, row.outcome == Outcome::Exception ? 2 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineFraming, testing::Values(Framing{"Rtu", false}, Framing{"ModbusTcp", true}),
                         [](const testing::TestParamInfo<Framing>& p) { return p.param.name; });

// 65537 requests are more than the 65536 values a 16-bit transaction can hold. Only the last three
// are checked, so the checks fall after a full cycle of the counter.
TEST(MbapFramer, TheTransactionNumberWrapsAndStillMatches)
{
    kv31::MbapFramer framer;
    modbus::Frame reply;
    for (int i = 0; i < 65537; ++i) {
        const Bytes request = framer.Encode(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)));
        if (i < 65534)
            continue;
        // A reply one transaction ahead must stay a mismatch across the wrap too. For example, a
        // request under 0xFFFF answered under 0x0000 is still refused.
        EXPECT_EQ(framer.Decode(GatewayReply(request, 1), reply), kv31::Framer::Integrity::Mismatched) << i;
        EXPECT_EQ(framer.Decode(GatewayReply(request), reply), kv31::Framer::Integrity::Ok) << i;
        EXPECT_EQ(reply.transaction, Word(request, 0)) << i;
    }
}

// ---- Gateway addresses ---------------------------------------------------------------------------

struct AddressCase {
    const char* text;
    bool ok;
    GatewayAddress::Mode mode;
    const char* host;
    int port;
    const char* says; // part of the error
};

class GatewayAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(GatewayAddresses, AreReadAsUsersWriteThem)
{
    const AddressCase& c = GetParam();
    std::string error;
    const auto a = ParseGatewayAddress(c.text, error);
    // Every case here starts with a scheme, so each one counts as gateway text even when it fails
    // to parse.
    EXPECT_TRUE(IsGatewayText(c.text));
    ASSERT_EQ(a.has_value(), c.ok) << c.text << ": " << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(a->mode, c.mode);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    // Written out whole, it reads back as itself (brackets kept for IPv6).
    const auto again = ParseGatewayAddress(a->Text(), error);
    ASSERT_TRUE(again.has_value()) << a->Text();
    EXPECT_EQ(*again, *a);
}

using Mode = GatewayAddress::Mode;
// The cases show the rules. Without a port, 502 is used. The scheme is read in any case. IPv6
// needs brackets. Leading zeros in a port are accepted, but a sign, a trailing letter or a value
// outside 1 to 65535 is not.
INSTANTIATE_TEST_SUITE_P(Table, GatewayAddresses,
                         testing::Values(AddressCase{"tcp://192.0.2.10", true, Mode::ModbusTcp, "192.0.2.10", 502, ""},
                                         AddressCase{"rtu+tcp://192.0.2.10:4001", true, Mode::RtuOverTcp, "192.0.2.10", 4001, ""},
                                         AddressCase{"tcp://[::1]", true, Mode::ModbusTcp, "::1", 502, ""},
                                         AddressCase{"rtu+tcp://[fe80::1%eth0]:65535", true, Mode::RtuOverTcp, "fe80::1%eth0", 65535, ""},
                                         AddressCase{"tcp://gw.local:1502", true, Mode::ModbusTcp, "gw.local", 1502, ""},
                                         AddressCase{"tcp://", false, Mode::ModbusTcp, "", 0, "no host"},
                                         AddressCase{"tcp://:502", false, Mode::ModbusTcp, "", 0, "no host"},
                                         AddressCase{"tcp://::1", false, Mode::ModbusTcp, "", 0, "brackets"},
                                         AddressCase{"tcp://[::1", false, Mode::ModbusTcp, "", 0, "closing ]"},
                                         AddressCase{"tcp://[::1]502", false, Mode::ModbusTcp, "", 0, ":PORT"},
                                         AddressCase{"tcp://[]:502", false, Mode::ModbusTcp, "", 0, "no host"},
                                         AddressCase{"tcp://gw:", false, Mode::ModbusTcp, "", 0, "no port"},
                                         AddressCase{"tcp://gw:0", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:65536", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:99999999999999999999", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:50x", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:+502", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:-0", false, Mode::ModbusTcp, "", 0, "1 to 65535"},
                                         AddressCase{"tcp://gw:00502", true, Mode::ModbusTcp, "gw", 502, ""},
                                         AddressCase{"rtu+tcp://gw/502", false, Mode::ModbusTcp, "", 0, "no host name"},
                                         AddressCase{"TCP://gw.local", true, Mode::ModbusTcp, "gw.local", 502, ""},
                                         AddressCase{"Rtu+Tcp://gw.local:4001", true, Mode::RtuOverTcp, "gw.local", 4001, ""},
                                         AddressCase{"udp://gw.local", false, Mode::ModbusTcp, "", 0, "tcp://HOST[:PORT] or rtu+tcp://HOST[:PORT]"},
                                         AddressCase{"modbus+tcp://gw", false, Mode::ModbusTcp, "", 0, "not a gateway scheme"}),
                         [](const testing::TestParamInfo<AddressCase>& p) { return "Case" + std::to_string(p.index); });

TEST(GatewayAddress, SerialPortsAreNotGateways)
{
    // None of these has a gateway scheme followed by "://", so each stays a serial port.
    for (const char* text : {"/dev/ttyUSB0", "3", "tcp:/x", "TCP-1", "/tmp/a://b", "COM3"})
        EXPECT_FALSE(IsGatewayText(text)) << text;
}

// ---- The transport on loopback sockets ---------------------------------------------------------

kv31::TcpTransport Loopback(int port, int connectTimeoutMs = 2000)
{
    // The last argument is the name errors are reported under, as the refused-connection test
    // shows.
    return kv31::TcpTransport("127.0.0.1", port, connectTimeoutMs, "tcp://127.0.0.1:" + std::to_string(port));
}

TEST(TcpTransport, ARefusedConnectionFailsToOpenWithTheReason)
{
    const int port = ClosedPort();
    kv31::TcpTransport t = Loopback(port);
    std::string error;
    EXPECT_FALSE(t.Open(error));
    EXPECT_FALSE(t.IsOpen());
    EXPECT_FALSE(t.Lost()) << "never connected: nothing was lost";
    // The error starts with the transport's own name, followed by the reason.
    EXPECT_NE(error.find("tcp://127.0.0.1:" + std::to_string(port) + ": connection refused"), std::string::npos) << error;
}

TEST(TcpTransport, AnUnknownHostFailsToOpenWithTheReason)
{
    kv31::TcpTransport t("no-such-host.invalid", 502, 2000, "tcp://no-such-host.invalid:502");
    std::string error;
    EXPECT_FALSE(t.Open(error));
    EXPECT_NE(error.find("cannot find the host no-such-host.invalid"), std::string::npos) << error;
}

// A resolver that never answers (a name server that is not there) does not hold the connect
// past its timeout: Open gives up while the resolver is still waiting.
TEST(TcpTransport, NameResolutionIsBoundedByTheConnectTimeout)
{
    // The gate is shared with the resolver, so it stays alive even if the resolver is still
    // blocked after Open has returned and this test is ending.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool released = false, returned = false;
    };
    const auto gate = std::make_shared<Gate>();
    kv31::TcpTransport t("gateway.example", 502, 300, "tcp://gateway.example:502");
    t.resolver = [gate](const std::string&, int) {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->released; });
        gate->returned = true;
        return kv31::Resolution{{}, "released by the test"};
    };
    std::string error;
    // The connect timeout of 300 ms also bounds name resolution, so Open gives up while the
    // resolver is still blocked.
    EXPECT_FALSE(t.Open(error));
    EXPECT_NE(error.find("cannot find the host gateway.example within 300 ms"), std::string::npos) << error;
    {
        std::lock_guard lock(gate->mutex);
        // Checked before release: if the resolver had returned already, Open must have waited for
        // it.
        EXPECT_FALSE(gate->returned) << "Open waited for the resolver";
        // Releasing the gate lets the blocked resolver finish instead of waiting forever.
        gate->released = true;
    }
    gate->opened.notify_all();
}

// An address needs no resolver: the one given is never asked.
TEST(TcpTransport, AnAddressIsNotResolved)
{
    // A listening loopback socket that the transport connects to.
    Listener gateway;
    kv31::TcpTransport t("127.0.0.1", gateway.Port(), 2000, "tcp://127.0.0.1");
    bool asked = false;
    t.resolver = [&](const std::string&, int) {
        asked = true;
        return kv31::Resolution{};
    };
    std::string error;
    EXPECT_TRUE(t.Open(error)) << error;
    EXPECT_FALSE(asked);
}

TEST(TcpTransport, ADroppedConnectionIsAPortErrorAndTheNextOpenConnectsAgain)
{
    Listener gateway;
    kv31::TcpTransport t = Loopback(gateway.Port());
    kv31::MbapFramer framer;
    // This engine is built without a clock argument, unlike the virtual-line fixtures, because
    // this test runs on real sockets.
    kv31::Engine engine(t, framer);
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 2000;
    std::string error;
    ASSERT_TRUE(t.Open(error)) << error;
    // The gateway takes the request, then closes the connection without a reply.
    std::thread dropper([&] {
        // The peer reads the request and closes without replying, so the engine's read meets the
        // closed connection.
        const int fd = gateway.Accept();
        std::uint8_t buf[64];
        (void)::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
    });
    const kv31::ExchangeResult lost = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    dropper.join();
    EXPECT_EQ(lost.outcome, Outcome::PortError);
    EXPECT_EQ(lost.attempts, 1);
    // The detail must say the peer closed the connection, not merely that the read failed.
    EXPECT_NE(lost.detail.find("closed the connection"), std::string::npos) << lost.detail;
    EXPECT_FALSE(t.IsOpen());
    EXPECT_TRUE(t.Lost()) << "a connection that was made and dropped is lost, not merely closed";

    // Connected again, the gateway answers.
    std::thread answerer([&] {
        const int fd = gateway.Accept();
        std::uint8_t buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // recv returns -1 on failure, so n is clamped to 0 before it is used as a length.
        const Bytes reply = GatewayReply(Bytes(buf, buf + std::max<ssize_t>(n, 0)));
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        (void)::recv(fd, buf, sizeof buf, 0); // until the client closes
        ::close(fd);
    });
    ASSERT_TRUE(t.Open(error)) << error;
    EXPECT_FALSE(t.Lost()) << "open again";
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, options);
    // Close comes before join because the answerer's last recv only returns once the client
    // closes. Joining first would block.
    t.Close();
    EXPECT_FALSE(t.Lost()) << "closed by its user";
    answerer.join();
    ASSERT_TRUE(r.ok()) << kv31::Describe(r);
    EXPECT_EQ(kv31::ReplyValue(r.reply, 0), kId);
}

TEST(TcpTransport, AGatewayThatNeverAcceptsTimesOutAfterTheConnectTimeout)
{
    // Beside it a connect to the same gateway given a minute, which only the test ends: it is
    // still waiting when the first gives up, so the first went by its own timeout and not by
    // the kernel's, which is far longer.
    SilentGateway silent;
    // The interrupt lets this test end the minute-long connect once the check is done.
    kv31::TcpTransport patient = Loopback(silent.Port(), 60000);
    std::atomic<bool> stop{false};
    patient.interrupt = &stop;
    std::string patientError;
    std::thread beside([&] { (void)patient.Open(patientError); });
    kv31::TcpTransport t = Loopback(silent.Port(), 300);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool opened = t.Open(error);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Stopping the patient connect is what lets beside.join() return.
    stop = true;
    beside.join();
    ASSERT_FALSE(opened) << "the kernel accepted beyond the backlog";
    EXPECT_NE(error.find("no connection within 300 ms"), std::string::npos) << error;
    EXPECT_GE(took, std::chrono::milliseconds(290)); // the clock counts whole milliseconds
    EXPECT_NE(patientError.find("interrupted"), std::string::npos) << "the one given a minute was still connecting: " << patientError;
}

TEST(TcpTransport, AnInterruptEndsAConnect)
{
    // A minute to connect: only the interrupt can end it with its own words.
    SilentGateway silent;
    kv31::TcpTransport t = Loopback(silent.Port(), 60000);
    // The interrupt is set before Open, so the connect ends on it rather than on the minute.
    std::atomic<bool> stop{true};
    t.interrupt = &stop;
    std::string error;
    EXPECT_FALSE(t.Open(error));
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
}

// A gateway that takes the connection and then reads nothing: the requests fill its receive
// buffer and the connection's send buffer until a write finds no room at all.
TEST(TcpTransport, AWriteTheGatewayNeverTakesFailsWithTheReasonInsteadOfHanging)
{
    Listener gateway;
    kv31::TcpTransport t = Loopback(gateway.Port());
    // Each write waits at most 200 ms for room before it is given up.
    t.writeWaitMs = 200;
    std::string error;
    ASSERT_TRUE(t.Open(error)) << error;
    const Fd peer(gateway.Accept());
    ASSERT_GE(peer.get(), 0);
    // 64 KiB frames, up to 4096 of them, which is 256 MiB in all.
    const Bytes frame(64 * 1024, 0x55);
    std::size_t written = 0;
    bool failed = false;
    // Loopback buffers hold some MiB: far fewer than this many frames.
    for (int i = 0; i < 4096 && !failed; ++i) {
        failed = !t.Write(frame);
        written += failed ? 0 : frame.size();
    }
    ASSERT_TRUE(failed) << written << " bytes went into a connection nobody reads";
    EXPECT_NE(t.LastError().find("the connection takes no data"), std::string::npos) << t.LastError();
    EXPECT_FALSE(t.IsOpen()) << "a connection that takes nothing is given up";
    Bytes into;
    // After the connection is given up, a read fails at once instead of waiting.
    EXPECT_LT(t.Read(into, 0), 0);
}

TEST(TcpTransport, ReachesIpv6LoopbackInBrackets)
{
    // The test opens its own IPv6 listener. Its port is left 0 so the kernel picks a free one, and
    // getsockname reads it back.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0)
            ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    std::string error;
    const auto address = ParseGatewayAddress("tcp://[::1]:" + std::to_string(ntohs(a.sin6_port)), error);
    ASSERT_TRUE(address) << error;
    // GatewayLink builds the transport from the parsed address. Opening it proves the bracketed
    // host reaches ::1.
    kv31::Link link = kv31::GatewayLink(*address, 2000);
    EXPECT_TRUE(link.transport->Open(error)) << error;
    ::close(fd);
}

} // namespace
