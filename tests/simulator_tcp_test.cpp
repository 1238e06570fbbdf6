// The simulator's gateway side: requests cut from a TCP stream, the two listeners answered
// through libmodbus, mbpoll and raw sockets, its knobs on TCP, and its bounds under abuse.
// All traffic stays on the loopback address.
#include "fd.h"
#include "frame_bytes.h"
#include "request.h"
#include "run_program.h"
#include "server.h"
#include "tcp_framing.h"
#include "test_paths.h"

#include "sim_listeners.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <termios.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace kv31;
using tcpgw::Mode;
using Status = tcpgw::RequestStream::Status;

// This is the ID of the module at station 5 in GatewayServer, and of --module addr=5,id=7 in the
// program tests.
constexpr std::uint16_t kIdOf5 = 7;

// ---- Frames -------------------------------------------------------------------------------

// The PDU of a request: its RTU frame without station and CRC.
Bytes Pdu(const Request& request)
{
    // The frame is built for station 0; the first byte and the two CRC bytes are then cut away, so
    // the station never reaches the PDU.
    const Bytes frame = RequestFrame(0, request);
    return Bytes(frame.begin() + 1, frame.end() - 2);
}

Bytes Mbap(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu, std::uint16_t protocol = 0, int length = -1)
{
    // The MBAP length counts the unit byte and the PDU, so a five-byte read PDU gives 6. A
    // non-negative `length` overrides this, which the framer cases use to send lengths that do not
    // fit.
    const auto n = static_cast<std::uint16_t>(length >= 0 ? length : static_cast<int>(pdu.size()) + 1);
    // The header is seven bytes, big-endian: transaction, protocol, length, then the unit.
    Bytes out{static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction),
              static_cast<std::uint8_t>(protocol >> 8),    static_cast<std::uint8_t>(protocol),
              static_cast<std::uint8_t>(n >> 8),           static_cast<std::uint8_t>(n),
              unit};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

// A read of the ID, and the answer a module with that ID gives.
Bytes ReadId(std::uint8_t station)
{
    return RequestFrame(station, ReadHolding(kRegId));
}
Bytes IdAnswer(std::uint8_t station, std::uint16_t id)
{
    // The answer is seven bytes: station, function 3, byte count 2, the ID with its high byte
    // first, and the CRC that WithCrc appends.
    return WithCrc({station, fn::kReadHolding, 2, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
}
Bytes MbapIdAnswer(std::uint16_t transaction, std::uint8_t unit, std::uint16_t id)
{
    // This is the same answer over Modbus TCP: 7 header bytes and a 4-byte PDU, 11 in all, which
    // is the count the tests pass to Receive.
    return Mbap(transaction, unit, {fn::kReadHolding, 2, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
}

// ---- The stream framer ---------------------------------------------------------------------

struct Outcome {
    // One result of Next(). Close and Dropped carry an empty frame and transaction 0, and RTU
    // requests also carry transaction 0.
    Status status;
    Bytes rtu;
    std::uint16_t transaction = 0;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of outcomes.
    bool operator==(const Outcome&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it to print outcomes in failure messages.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << "{status " << static_cast<int>(o.status) << ", " << GetHEXString(o.rtu) << ", transaction " << o.transaction << "}";
}

struct FramerCase {
    const char* name;
    Mode mode;
    std::vector<Bytes> feeds; // fed one after another, each followed by reading all it completes
    std::vector<Outcome> expected;
};

// `to` is clamped to the size, so Slice(b, n - 1, 99) takes just the last byte of an n-byte frame.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// A function-16 write of two registers: station, function, start, count, byte count, four data
// bytes and CRC, 13 bytes in all.
const Bytes kWrite10 = RequestFrame(1, WriteMultiple(kRegOutputUpper, {900, 800}));
// Twelve bytes: a 7-byte header and a 5-byte read PDU, for unit 5 with transaction 0x1234.
const Bytes kMbapRead5 = Mbap(0x1234, 5, Pdu(ReadHolding(kRegId)));

// An MBAP request comes out as the RTU frame, with the unit as station and a CRC added, together
// with its transaction. In MbapLongestPduWaitsForItsEnd the length 254 covers the unit and 253 PDU
// bytes; 200 come with the header and 53 later, and only then is a request out. A length of 1, 255
// or 65535, or a nonzero protocol, closes, and after a close Next keeps reporting Close. In RTU
// mode a bad CRC or an unknown function discards everything buffered, the good frame behind it
// too.
const FramerCase kFramerCases[] = {
    {"MbapInPieces", Mode::ModbusTcp,
     {Slice(kMbapRead5, 0, 3), Slice(kMbapRead5, 3, 11), Slice(kMbapRead5, 11, 12)},
     {{Status::Request, ReadId(5), 0x1234}}},
    {"MbapTwoInOneSend", Mode::ModbusTcp,
     {Cat({Mbap(1, 1, Pdu(ReadHolding(kRegId))), Mbap(2, 0, Pdu(WriteMultiple(kRegOutputUpper, {900, 800})))})},
     {{Status::Request, ReadId(1), 1}, {Status::Request, RequestFrame(0, WriteMultiple(kRegOutputUpper, {900, 800})), 2}}},
    {"MbapLongestPduWaitsForItsEnd", Mode::ModbusTcp,
     {Mbap(7, 1, Bytes(200, 0x03), 0, 254), Bytes(53, 0x03)},
     {{Status::Request, WithCrc(Cat({{1}, Bytes(253, 0x03)})), 7}}},
    {"MbapOtherProtocolClosesAtItsFourthByte", Mode::ModbusTcp, {{0x00, 0x01, 0x00, 0x01}}, {{Status::Close, {}}}},
    {"MbapLength65535Closes", Mode::ModbusTcp, {{0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}}, {{Status::Close, {}}}},
    {"MbapLength255Closes", Mode::ModbusTcp, {{0x00, 0x01, 0x00, 0x00, 0x00, 0xFF}}, {{Status::Close, {}}}},
    {"MbapLengthWithoutFunctionCloses", Mode::ModbusTcp, {{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}}, {{Status::Close, {}}}},
    {"MbapRequestsAfterACloseAreNotRead", Mode::ModbusTcp,
     {Cat({{0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, Mbap(1, 1, Pdu(ReadHolding(kRegId)))}), Mbap(2, 1, Pdu(ReadHolding(kRegId)))},
     {{Status::Close, {}}, {Status::Close, {}}}},
    {"RtuTwoInOneSend", Mode::RtuOverTcp, {Cat({ReadId(1), ReadId(5)})}, {{Status::Request, ReadId(1)}, {Status::Request, ReadId(5)}}},
    {"RtuOneInTwoSends", Mode::RtuOverTcp,
     {Slice(ReadId(5), 0, 1), Slice(ReadId(5), 1, 8)},
     {{Status::Request, ReadId(5)}}},
    {"RtuWriteMultipleEndsAtItsByteCount", Mode::RtuOverTcp,
     {Slice(kWrite10, 0, 6), Slice(kWrite10, 6, kWrite10.size() - 1), Cat({Slice(kWrite10, kWrite10.size() - 1, 99), ReadId(1)})},
     {{Status::Request, kWrite10}, {Status::Request, ReadId(1)}}},
    {"RtuUnknownFunctionDropsWhatIsBuffered", Mode::RtuOverTcp,
     {Cat({WithCrc({1, 0x41, 0x0E, 0x01, 0x00}), ReadId(1)}), ReadId(5)},
     {{Status::Dropped, {}}, {Status::Request, ReadId(5)}}},
    {"RtuBadCrcDropsWhatIsBuffered", Mode::RtuOverTcp,
     {Cat({Bytes{0x01, 0x03, 0x00, 0x21, 0x00, 0x01, 0xD4, 0x01}, ReadId(1)}), ReadId(5)},
     {{Status::Dropped, {}}, {Status::Request, ReadId(5)}}},
};

class SimTcpStreamFraming : public testing::TestWithParam<FramerCase> {};

TEST_P(SimTcpStreamFraming, CutsRequestsFromTheStream)
{
    const FramerCase& c = GetParam();
    tcpgw::RequestStream framer(c.mode);
    std::vector<Outcome> got;
    // After each feed, Next is drained until it needs more. A Close ends the draining, because
    // nothing after it is read.
    for (const Bytes& feed : c.feeds) {
        framer.Feed(feed.data(), feed.size());
        for (;;) {
            tcpgw::RequestStream::Result r = framer.Next();
            if (r.status == Status::NeedMore)
                break;
            got.push_back({r.status, r.request.rtu, r.request.transaction});
            if (r.status == Status::Close)
                break;
        }
        // The buffer stays within its bound, whatever a feed brings.
        EXPECT_LE(framer.Buffered(), tcpgw::kBufferBytes);
    }
    EXPECT_EQ(got, c.expected);
}

// Each case takes its name from its row.
INSTANTIATE_TEST_SUITE_P(Cases, SimTcpStreamFraming, testing::ValuesIn(kFramerCases), [](const auto& row) { return std::string(row.param.name); });

TEST(SimTcpStreamFramingBounds, AStreamThatNeverEndsARequestHoldsAtMostTheBuffer)
{
    // Garbage in both modes, and RTU writes whose byte count keeps them open the longest.
    Bytes longWrite = {0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6};
    // The write is padded to 255 bytes with 0xAA after its seven-byte start.
    longWrite.resize(255, 0xAA);
    // The seed is fixed, so the garbage is the same on every run.
    std::mt19937 random(20);
    Bytes garbage(4096);
    for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
    for (const Mode mode : {Mode::ModbusTcp, Mode::RtuOverTcp}) {
        for (const Bytes& pattern : {garbage, longWrite}) {
            tcpgw::RequestStream framer(mode);
            // The loop ends after 2000 rounds or once the framer has no room left.
            for (int round = 0; round < 2000 && framer.Room() > 0; ++round) {
                framer.Feed(pattern.data(), pattern.size()); // beyond Room() is left out
                // s starts at Request only to enter the loop; Next is then called until it needs
                // more or closes.
                for (Status s = Status::Request; s != Status::NeedMore && s != Status::Close;)
                    s = framer.Next().status;
                ASSERT_LE(framer.Buffered(), tcpgw::kBufferBytes);
            }
            // A closed Modbus TCP framer takes nothing more, so its room stays at zero. In RTU
            // mode the garbage is dropped and room comes back.
            if (mode == Mode::ModbusTcp)
                EXPECT_EQ(framer.Room(), 0u) << "garbage on Modbus TCP ends the connection";
            else
                EXPECT_GT(framer.Room(), 0u) << "RTU over TCP drops garbage and reads on";
        }
    }
}

TEST(SimTcpGatewayReply, ModbusTcpWrapsTheAnswerOrAnswers0x0BItselfRtuPassesItOrNothing)
{
    // This is an ID read at station 9 with transaction 0xBEEF, which each MBAP reply must carry.
    tcpgw::Request request{ReadId(9), 0xBEEF};
    // With an answer, Modbus TCP wraps its PDU in MBAP without the CRC. Without one, the gateway
    // answers function 3 with the top bit set (0x83) and exception 0x0B itself. RTU over TCP
    // passes the answer on unchanged, or sends nothing.
    EXPECT_EQ(tcpgw::GatewayReply(Mode::ModbusTcp, request, IdAnswer(9, 0x1234)), MbapIdAnswer(0xBEEF, 9, 0x1234));
    EXPECT_EQ(tcpgw::GatewayReply(Mode::ModbusTcp, request, std::nullopt), Mbap(0xBEEF, 9, {0x83, 0x0B}));
    EXPECT_EQ(tcpgw::GatewayReply(Mode::RtuOverTcp, request, IdAnswer(9, 0x1234)), IdAnswer(9, 0x1234));
    EXPECT_EQ(tcpgw::GatewayReply(Mode::RtuOverTcp, request, std::nullopt), std::nullopt);
}

// ---- Sockets -------------------------------------------------------------------------------

int Connect(int port, int family = AF_INET)
{
    // Connects to the loopback address of the family asked for, and returns -1 when the connect
    // fails.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Send(int fd, const Bytes& bytes)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test. A partial send counts as a failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until `expect` bytes are in, the peer closes, or `timeout` passes.
Bytes Receive(int fd, std::size_t expect, std::chrono::milliseconds timeout = 2000ms)
{
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < expect) {
        // The time left is measured again each round, so `timeout` bounds the whole call and not
        // each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        std::uint8_t buf[512];
        // It never reads more than is still expected, so bytes beyond `expect` stay in the socket.
        // The RTU cases ask for one more byte than they expect so that anything extra shows.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, expect - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// True when the other end closed the connection within `timeout`.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout = 2000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        std::uint8_t buf[512];
        // recv does not block here. A result of 0 is an orderly close, and any error other than
        // EAGAIN, such as a reset, also counts as closed. Data that arrives is thrown away and the
        // wait goes on.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
}

// ---- The gateway in this process -----------------------------------------------------------

// Modules at stations 1 (the default ID) and 5 (ID 7) behind both listeners, served by the
// simulator's own loop in a thread.
class GatewayServer {
public:
    // The server gets a log sink that drops every line and a clock fixed at 0.
    explicit GatewayServer(Knobs knobs = {})
        : m_server(knobs, [](const std::string&) {}, [] { return std::int64_t{0}; })
    {
        ModuleConfig five;
        five.address = 5;
        five.id = kIdOf5;
        // The default module is at station 1 with ID 0x3A7C, as the tests expect, and the second
        // module is at station 5.
        m_server.Gateway().AddModule(ModuleConfig{});
        m_server.Gateway().AddModule(five);
        // Both listeners bind port 0, so the system picks free ports. They are bound before the
        // thread starts, so a test may connect at once.
        tcpPort = Listen(Mode::ModbusTcp);
        rtuPort = Listen(Mode::RtuOverTcp);
        // The server's loop runs in its own thread until m_stop is set; the destructor sets it and
        // joins before the server is destroyed.
        m_thread = std::thread([this] { m_server.Run(m_stop); });
    }
    ~GatewayServer()
    {
        m_stop = true;
        m_thread.join();
    }

    int tcpPort = 0;
    int rtuPort = 0;

private:
    int Listen(Mode mode)
    {
        std::string bound, error;
        if (!m_server.Gateway().Listen(mode, "0", bound, error))
            throw std::runtime_error(error);
        // The port is whatever follows the last colon of the bound address, which also works for a
        // bracketed IPv6 address.
        return std::stoi(bound.substr(bound.rfind(':') + 1));
    }

    std::atomic<bool> m_stop{false};
    Server m_server;
    std::thread m_thread;
};

TEST(SimTcpGatewayLibmodbus, ReadsWritesAndGetsTheModulesAndTheGatewaysExceptions)
{
    GatewayServer gateway;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", gateway.tcpPort);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(ctx, 1, 0);
    // Returns the value on success and the negated errno on failure, so one EXPECT_EQ checks
    // either case.
    auto readOne = [&](int unit, std::uint16_t reg) -> int {
        modbus_set_slave(ctx, unit);
        std::uint16_t v = 0;
        return modbus_read_registers(ctx, reg, 1, &v) == 1 ? v : -errno;
    };

    EXPECT_EQ(readOne(1, kRegId), 0x3A7C);
    EXPECT_EQ(readOne(5, kRegId), kIdOf5) << "the unit id picks the module";
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(modbus_write_register(ctx, kRegOutputValue, 1234), 1) << modbus_strerror(errno);
    const std::uint16_t limits[] = {900, 800};
    ASSERT_EQ(modbus_write_registers(ctx, kRegOutputUpper, 2, limits), 2) << modbus_strerror(errno);
    std::uint16_t back[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx, kRegOutputUpper, 2, back), 2);
    EXPECT_EQ(back[0], 900);
    EXPECT_EQ(back[1], 800);
    EXPECT_EQ(readOne(1, kRegOutputValue), 1234);
    // Outputs belong to each module, so the write to module 1 leaves module 5 at 0.
    EXPECT_EQ(readOne(5, kRegOutputValue), 0) << "module 5 has outputs of its own";
    std::uint16_t raw[8] = {};
    EXPECT_EQ(modbus_read_input_registers(ctx, kRegRawReading, 8, raw), 8);

    // 0x7000 lies outside the map, so the answer is illegal data address.
    EXPECT_EQ(readOne(1, 0x7000), -EMBXILADD);
    modbus_set_slave(ctx, 5);
    // Module 5 refuses 16001 as an illegal data value.
    EXPECT_EQ(modbus_write_register(ctx, kRegOutputValue, 16001), -1);
    EXPECT_EQ(errno, EMBXILVAL);
    // EMBXGTAR is libmodbus's errno for exception 0x0B, which the gateway answers itself when no
    // module has the unit.
    EXPECT_EQ(readOne(9, kRegId), -EMBXGTAR) << "no module at unit 9: the gateway answers 0x0B";
    EXPECT_EQ(readOne(5, kRegId), kIdOf5) << "and the connection serves on";
    modbus_close(ctx);
    modbus_free(ctx);
}

TEST(SimTcpGatewayModbusTcp, PipelinedRequestsAnswerInOrderWithTheirTransactionAndUnit)
{
    GatewayServer gateway;
    Fd fd(Connect(gateway.tcpPort));
    ASSERT_GE(fd.get(), 0);
    // Unit 0 reaches every module (a write lands in both); the first module's answer returns.
    ASSERT_TRUE(Send(fd.get(), Cat({Mbap(0x0101, 5, Pdu(ReadHolding(kRegId))), Mbap(0x0202, 0, Pdu(ReadHolding(kRegId))),
                                     Mbap(0x0303, 9, Pdu(ReadHolding(kRegId))), Mbap(0x0404, 0, Pdu(WriteSingle(kRegOutputValue, 77))),
                                     Mbap(0x0505, 5, Pdu(ReadHolding(kRegOutputValue)))})));
    // Replies come in request order, each with its own transaction and unit. Unit 0 is echoed with
    // the first module's ID, unit 9 gets 0x83 0x0B, and the write is echoed as sent. Module 5
    // reads 77 because the unit-0 write reached it too.
    const Bytes expected = Cat({MbapIdAnswer(0x0101, 5, kIdOf5), MbapIdAnswer(0x0202, 0, 0x3A7C), Mbap(0x0303, 9, {0x83, 0x0B}),
                                 Mbap(0x0404, 0, Pdu(WriteSingle(kRegOutputValue, 77))), MbapIdAnswer(0x0505, 5, 77)});
    EXPECT_EQ(Receive(fd.get(), expected.size()), expected);
}

struct RtuCase {
    const char* name;
    std::vector<Bytes> sends; // each its own send, 30 ms apart
    Bytes expected;           // everything that comes back
};

// WriteMultiple's answer echoes the start and count of the write. A function-6 write to the ID
// register comes back as exception 0x86 with illegal data address. In the two drop cases the
// ReadId(5) behind the bad frame is discarded too, so nothing comes back.
const RtuCase kRtuCases[] = {
    {"TwoRequestsInOneSend", {Cat({ReadId(1), ReadId(5)})}, Cat({IdAnswer(1, 0x3A7C), IdAnswer(5, kIdOf5)})},
    {"OneRequestInTwoSends", {Slice(ReadId(5), 0, 3), Slice(ReadId(5), 3, 8)}, IdAnswer(5, kIdOf5)},
    {"WriteMultiple", {kWrite10}, WithCrc({1, fn::kWriteMultiple, 0x02, 0x1C, 0x00, 0x02})},
    {"StationZeroAnsweredByTheFirstModule", {ReadId(0)}, IdAnswer(0, 0x3A7C)},
    {"NoModuleAtTheStationIsSilent", {ReadId(9)}, {}},
    {"BadCrcDropsWhatIsBuffered", {Cat({Bytes{0x01, 0x03, 0x00, 0x21, 0x00, 0x01, 0xD4, 0x01}, ReadId(5)})}, {}},
    {"UnknownFunctionDropsWhatIsBuffered", {Cat({WithCrc({5, 0x41, 0x0E, 0x01, 0x00}), ReadId(5)})}, {}},
    {"AnExceptionFromTheModule", {RequestFrame(5, WriteSingle(kRegId, 1))}, WithCrc({5, 0x86, exception::kIllegalDataAddress})},
};

class SimTcpGatewayRtuOverTcp : public testing::TestWithParam<RtuCase> {};

TEST_P(SimTcpGatewayRtuOverTcp, AnswersByComputedLengthAndStaysInStep)
{
    const RtuCase& c = GetParam();
    GatewayServer gateway;
    Fd fd(Connect(gateway.rtuPort));
    ASSERT_GE(fd.get(), 0);
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
        // Waiting 30 ms between sends keeps the pieces from being merged into one send.
        if (i > 0)
            std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(Send(fd.get(), c.sends[i]));
    }
    // Whatever else comes back would arrive within the wait for one byte more.
    EXPECT_EQ(Receive(fd.get(), c.expected.size() + 1, 300ms), c.expected);
    // A fresh ID read must be answered whole, which shows no leftover byte from the case stays in
    // the gateway to shift it.
    ASSERT_TRUE(Send(fd.get(), ReadId(1)));
    EXPECT_EQ(Receive(fd.get(), 7), IdAnswer(1, 0x3A7C)) << "the next request is read from its first byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, SimTcpGatewayRtuOverTcp, testing::ValuesIn(kRtuCases), [](const auto& row) { return std::string(row.param.name); });

TEST(SimTcpGatewayKnobs, CorruptAndDropActOnTcpReplies)
{
    // The counts run over replies on both listeners together: replies 2 and 4 are corrupted and
    // reply 3 is dropped.
    Knobs knobs;
    knobs.corruptEvery = 2;
    knobs.dropEvery = 3;
    GatewayServer gateway(knobs);
    Fd tcp(Connect(gateway.tcpPort));
    Fd rtu(Connect(gateway.rtuPort));
    // Reply 1 whole, reply 2 corrupted (Modbus TCP has no CRC: its transaction id), 3 dropped.
    ASSERT_TRUE(Send(tcp.get(), Mbap(0x1111, 1, Pdu(ReadHolding(kRegId)))));
    EXPECT_EQ(Receive(tcp.get(), 11), MbapIdAnswer(0x1111, 1, 0x3A7C));
    ASSERT_TRUE(Send(tcp.get(), Mbap(0x1111, 1, Pdu(ReadHolding(kRegId)))));
    // Corruption XORs one byte with 0x5A; here it is the transaction's high byte, 0x11 ^ 0x5A =
    // 0x4B.
    EXPECT_EQ(Receive(tcp.get(), 11), MbapIdAnswer(0x4B11, 1, 0x3A7C));
    ASSERT_TRUE(Send(rtu.get(), ReadId(1)));
    EXPECT_EQ(Receive(rtu.get(), 1, 300ms), Bytes{}) << "dropped";
    ASSERT_TRUE(Send(rtu.get(), ReadId(1)));
    Bytes corrupted = IdAnswer(1, 0x3A7C);
    // On RTU over TCP the XOR lands on the last CRC byte.
    corrupted.back() ^= 0x5A;
    EXPECT_EQ(Receive(rtu.get(), 7), corrupted) << "reply 4: its CRC";
}

TEST(SimTcpGatewayKnobs, DelayedAndChunkedRepliesComeWholeNoSoonerThanTheirSchedule)
{
    Knobs knobs;
    // Each reply waits 50 ms, then goes out 4 bytes at a time with 60 ms between pieces.
    knobs.replyDelayMs = 50;
    knobs.chunkBytes = 4;
    knobs.chunkGapMs = 60;
    GatewayServer gateway(knobs);
    Fd fd(Connect(gateway.tcpPort));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send(fd.get(), Mbap(1, 5, Pdu(ReadHolding(kRegId)))));
    EXPECT_EQ(Receive(fd.get(), 11), MbapIdAnswer(1, 5, kIdOf5));
    // 11 bytes in pieces of 4: the last piece leaves two gaps after the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms + 2 * 60ms);
}

// ---- The program ---------------------------------------------------------------------------

using SimWithListeners = SimListeners;

// True when an IPv6 socket can bind the loopback address ::1, which the program test needs for
// --rtu-tcp [::1]:0.
bool LoopbackV6()
{
    Fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(SimTcpGatewayProgram, AnnouncesItsListenersAndServesThemWithAPtyInOneLoop)
{
    if (!LoopbackV6())
        GTEST_SKIP() << "no IPv6 loopback here";
    struct TempDir {
        // The name carries the process id, so runs side by side do not share the directory; it is
        // removed with everything in it when the test ends.
        std::filesystem::path path = std::filesystem::temp_directory_path() / ("kv31-simtcp-" + std::to_string(::getpid()));
        TempDir() { std::filesystem::create_directories(path); }
        ~TempDir() { std::filesystem::remove_all(path); }
    } dir;
    const std::string link = (dir.path / "COM1").string();
    {
        // The inner block ends the program before the directory holding its pty link is removed.
        SimWithListeners sim({"--quiet", "--pty", link + ",id=3", "--tcp", "0", "--rtu-tcp", "[::1]:0", "--module", "addr=5,id=7"});
        // The ports come from the lines the program announces, and --tcp 0 binds 127.0.0.1.
        const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
        const int rtu = sim.Port(R"(rtu-tcp \[::1\]:(\d+))");
        ASSERT_TRUE(tcp > 0 && rtu > 0) << testing::PrintToString(sim.announced);

        Fd viaTcp(Connect(tcp));
        ASSERT_TRUE(Send(viaTcp.get(), Mbap(9, 5, Pdu(ReadHolding(kRegId)))));
        EXPECT_EQ(Receive(viaTcp.get(), 11), MbapIdAnswer(9, 5, 7));
        Fd viaRtu(Connect(rtu, AF_INET6));
        ASSERT_TRUE(Send(viaRtu.get(), ReadId(5)));
        EXPECT_EQ(Receive(viaRtu.get(), 7), IdAnswer(5, 7));
        ASSERT_TRUE(Send(viaRtu.get(), ReadId(1)));
        EXPECT_EQ(Receive(viaRtu.get(), 1, 300ms), Bytes{}) << "--module replaces the default module at station 1";

        Fd pty(::open(link.c_str(), O_RDWR | O_NOCTTY));
        termios tio{};
        ::tcgetattr(pty.get(), &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B9600);
        ::tcsetattr(pty.get(), TCSANOW, &tio);
        // Eight bytes is the length of an RTU ID read.
        ASSERT_EQ(::write(pty.get(), ReadId(1).data(), 8), 8);
        EXPECT_EQ(Receive(pty.get(), 7), IdAnswer(1, 3)) << "the pty's module is its own";
        EXPECT_EQ(Connect(tcp, AF_INET6), -1) << "bound to 127.0.0.1 only";
    }
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
};

// Each row must make the program exit nonzero, name itself on stderr and announce nothing on
// stdout.
const RefusalCase kRefusals[] = {
    {"IPv6WithoutBrackets", {"--tcp", "::1:0"}},
    {"PortOutOfRange", {"--tcp", "65536"}},
    {"NotAnAddress", {"--rtu-tcp", "localhost:0"}},
    {"TwoModulesAtOneStation", {"--tcp", "0", "--module", "addr=5", "--module", "id=9,addr=5"}},
    {"ModuleWithoutListener", {"--module", "addr=5"}},
    {"SilentModule", {"--tcp", "0", "--module", "silent"}},
};

class SimTcpGatewayProgramRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(SimTcpGatewayProgramRefuses, BadListenerOrModuleOptions)
{
    // RunProgram runs the built program at KV31SIM_PATH and gathers its exit status and both
    // output streams.
    const ProgramRun run = RunProgram(KV31SIM_PATH, GetParam().args);
    EXPECT_NE(run.exit, 0);
    EXPECT_NE(run.err.find("kv31sim"), std::string::npos) << "says why: " << run.err;
    EXPECT_EQ(run.out, "") << "announces no listener";
}

INSTANTIATE_TEST_SUITE_P(Cases, SimTcpGatewayProgramRefuses, testing::ValuesIn(kRefusals), [](const auto& row) { return std::string(row.param.name); });

// Sends `total` bytes of `pattern` over and over; false once the other end stops taking them.
bool Flood(int fd, const Bytes& pattern, std::size_t total)
{
    // `sent` grows by whole patterns, so a little more than `total` may go out. On a blocking
    // socket a full buffer makes Send wait, so false only follows an error such as a closed peer.
    for (std::size_t sent = 0; sent < total; sent += pattern.size())
        if (!Send(fd, pattern))
            return false;
    return true;
}

// A client that connects and sends nothing does not hold its place for ever: with one place,
// the next client is refused while the silent one holds it, and served once the silent one has
// been closed for idleness.
TEST(SimTcpGatewayProgram, ASilentClientIsClosedAfterTheIdleTimeoutAndFreesItsPlace)
{
    // With a single client place, a second connection finds the place taken.
    SimWithListeners sim({"--quiet", "--tcp", "0", "--max-clients", "1", "--idle-timeout", "1"});
    const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
    ASSERT_GT(tcp, 0);
    Fd silent(Connect(tcp));
    ASSERT_GE(silent.get(), 0);
    {
        // The place is taken: a second client is closed at once, before it is ever answered.
        Fd refused(Connect(tcp));
        // The 10 s bound only keeps a failure from hanging the test; the refusal is expected at
        // once.
        EXPECT_TRUE(ClosedByPeer(refused.get(), 10s));
    }
    // 60 s is only an upper bound for a close that comes after the idle timeout.
    EXPECT_TRUE(ClosedByPeer(silent.get(), 60s)) << "the silent client is closed for idleness";
    Fd next(Connect(tcp));
    ASSERT_TRUE(Send(next.get(), Mbap(7, 1, Pdu(ReadHolding(kRegId)))));
    EXPECT_EQ(Receive(next.get(), 11, 10s), MbapIdAnswer(7, 1, 0x3A7C)) << "the freed place serves the next client";
}

// A client that sends requests but never reads its replies stops being read, and after the idle
// timeout it is closed too, instead of keeping its place (and the loop awake) for good.
TEST(SimTcpGatewayProgram, AClientThatNeverReadsIsClosedAfterTheIdleTimeout)
{
    SimWithListeners sim({"--quiet", "--tcp", "0", "--idle-timeout", "1"});
    const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
    ASSERT_GT(tcp, 0);
    Fd client(Connect(tcp));
    ::fcntl(client.get(), F_SETFL, ::fcntl(client.get(), F_GETFL) | O_NONBLOCK);
    const Bytes request = Mbap(1, 1, Pdu(ReadHolding(kRegId)));
    // Requests until the simulator takes no more (its replies fill both sockets' buffers and it
    // stops reading), or until it has closed the connection already.
    std::size_t sent = 0;
    // `stalled` counts 100 ms polls in a row that found no room, so 20 of them, about 2 s, end the
    // sending.
    for (int stalled = 0; stalled < 20;) {
        const ssize_t n = ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stalled = 0;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break; // closed by the simulator
        pollfd p{client.get(), POLLOUT, 0};
        stalled += ::poll(&p, 1, 100) == 0 ? 1 : 0;
    }
    ASSERT_GT(sent, 0u);
    // Waiting without reading (a read would be activity): the simulator's close resets the
    // connection, which poll reports even when nothing but that is asked.
    pollfd p{client.get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "a client that never reads is closed for idleness";
    EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
}

// A client that sends keeps its place: the idle clock starts again at every request.
TEST(SimTcpGatewayProgram, ATalkingClientKeepsItsPlace)
{
    SimWithListeners sim({"--quiet", "--tcp", "0", "--max-clients", "1", "--idle-timeout", "1"});
    const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
    ASSERT_GT(tcp, 0);
    Fd client(Connect(tcp));
    // Three requests 0.7 s apart, longer together than the idle timeout, each answered on the
    // same connection.
    for (std::uint16_t t = 1; t <= 3; ++t) {
        ASSERT_TRUE(Send(client.get(), Mbap(t, 1, Pdu(ReadHolding(kRegId))))) << t;
        ASSERT_EQ(Receive(client.get(), 11, 10s), MbapIdAnswer(t, 1, 0x3A7C)) << t;
        if (t < 3)
            std::this_thread::sleep_for(700ms);
    }
}

TEST(SimTcpGatewayProgram, AbuseNeitherGrowsMemoryNorStopsServiceToAWellBehavedClient)
{
    // Under AddressSanitizer freed memory waits in a quarantine before it is reused, which
    // would read as growth here; the program runs without one (no effect elsewhere).
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    // ASAN_OPTIONS is set before the program starts, so the program inherits it.
    SimWithListeners sim({"--quiet", "--tcp", "0", "--rtu-tcp", "0"});
    const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
    const int rtu = sim.Port(R"(rtu-tcp 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(tcp > 0 && rtu > 0);
    Fd steady(Connect(tcp));
    std::uint16_t transaction = 0;
    auto served = [&] {
        ++transaction;
        return Send(steady.get(), Mbap(transaction, 1, Pdu(ReadHolding(kRegId))))
            && Receive(steady.get(), 11) == MbapIdAnswer(transaction, 1, 0x3A7C);
    };
    ASSERT_TRUE(served());
    // The program's resident memory after one request is the baseline for the growth check at the
    // end.
    const long before = RssKiB(sim.Pid());

    std::mt19937 random(31);
    Bytes garbage(4096);
    for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
    Bytes longWrite = {0x01, 0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6};
    longWrite.resize(255, 0xAA);
    {
        SCOPED_TRACE("garbage");
        Fd onTcp(Connect(tcp));
        // The Modbus TCP connection is closed before all 16 MiB of garbage go out, so Flood
        // returns false.
        EXPECT_FALSE(Flood(onTcp.get(), garbage, 16 << 20));
        EXPECT_TRUE(ClosedByPeer(onTcp.get()));
        Fd onRtu(Connect(rtu));
        EXPECT_TRUE(Flood(onRtu.get(), garbage, 16 << 20)) << "RTU over TCP drops garbage and reads on";
        EXPECT_TRUE(served());
    }
    {
        SCOPED_TRACE("MBAP length 65535");
        Fd fd(Connect(tcp));
        // A header claiming 65535 bytes is closed at once rather than waited for.
        ASSERT_TRUE(Send(fd.get(), {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x03}));
        EXPECT_TRUE(ClosedByPeer(fd.get()));
        EXPECT_TRUE(served());
    }
    {
        SCOPED_TRACE("a frame that never ends");
        Fd onTcp(Connect(tcp));
        // A complete 253-byte PDU is followed by 0xAA bytes; read as a header, those carry a
        // protocol other than 0, so the connection closes.
        ASSERT_TRUE(Send(onTcp.get(), Mbap(1, 1, Bytes(253, fn::kReadHolding))));
        EXPECT_FALSE(Flood(onTcp.get(), Bytes(4096, 0xAA), 16 << 20));
        EXPECT_TRUE(ClosedByPeer(onTcp.get()));
        Fd onRtu(Connect(rtu));
        // Long RTU writes are read on, and none of them is answered.
        EXPECT_TRUE(Flood(onRtu.get(), longWrite, 16 << 20));
        EXPECT_EQ(Receive(onRtu.get(), 1, 100ms), Bytes{});
        EXPECT_TRUE(served());
    }
    {
        SCOPED_TRACE("requests from a client that never reads");
        Fd fd(Connect(rtu));
        const Bytes request = ReadId(1);
        Bytes burst;
        for (int i = 0; i < 512; ++i)
            burst.insert(burst.end(), request.begin(), request.end());
        // Until the simulator stops taking them (its queue full, the sockets' buffers too).
        std::size_t sent = 0;
        // Bursts of 512 ID reads are sent while poll finds room within 300 ms, up to 64 MiB in
        // all.
        for (pollfd p{fd.get(), POLLOUT, 0}; sent < (64u << 20) && ::poll(&p, 1, 300) > 0;) {
            const ssize_t n = ::send(fd.get(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_LT(sent, 64u << 20) << "the simulator stops reading a client whose replies pile up";
        EXPECT_TRUE(served());
    }
    {
        SCOPED_TRACE("a thousand connections");
        std::vector<std::unique_ptr<Fd>> crowd;
        for (int i = 0; i < 1000; ++i) {
            // The sockets are non-blocking, so all thousand connects go out without waiting for
            // each one.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(tcp));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            crowd.push_back(std::make_unique<Fd>(fd));
        }
        // Wait for the refusals: all but the places left beside the steady client.
        std::vector<bool> closed(crowd.size(), false);
        int closedCount = 0;
        // The loop waits up to 10 s for 969 refusals: 32 places, one of them held by the steady
        // client, leave 1000 - 31 connections to be refused.
        for (const auto end = std::chrono::steady_clock::now() + 10s; closedCount < 1000 - 31 && std::chrono::steady_clock::now() < end;) {
            std::vector<pollfd> fds;
            for (const auto& fd : crowd)
                fds.push_back({fd->get(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                std::uint8_t byte;
                // A socket that is readable or hung up, and whose recv gives 0 or an error, was
                // closed by the program; each one is counted once.
                if (!closed[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    closed[i] = true;
                    ++closedCount;
                }
            }
        }
        EXPECT_GE(closedCount, 1000 - 31) << "32 clients at once, the steady one among them";
        EXPECT_TRUE(served()) << "while the crowd holds its places";
        // Closing the crowd frees its places only as the program notices the closes, hence up to
        // 20 attempts for a newcomer.
        crowd.clear();
        bool newcomer = false;
        for (int attempt = 0; attempt < 20 && !newcomer; ++attempt) {
            Fd fd(Connect(tcp));
            newcomer = Send(fd.get(), Mbap(5, 1, Pdu(ReadHolding(kRegId)))) && Receive(fd.get(), 11, 500ms) == MbapIdAnswer(5, 1, 0x3A7C);
        }
        EXPECT_TRUE(newcomer) << "places free again once the crowd leaves";
    }
    const long after = RssKiB(sim.Pid());
    // Memory may grow by less than 4 MiB through all the abuse above.
    EXPECT_LT(after - before, 4 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
}

// mbpoll, an independent Modbus TCP client, against --tcp: steps in order on one simulator.
TEST(SimTcpGatewayProgram, MbpollInTcpMode)
{
    // The steps run in order on one simulator, so the value step 2 writes is the one step 3 reads.
    SimWithListeners sim({"--quiet", "--tcp", "0", "--module", "addr=1", "--module", "addr=5,id=7"});
    const int tcp = sim.Port(R"(tcp 127\.0\.0\.1:(\d+))");
    ASSERT_GT(tcp, 0);
    struct Step {
        std::vector<std::string> args; // before the host; values written after it
        std::vector<std::string> values;
        int exit;
        std::string says; // in stdout and stderr
    };
    const std::string outputRef = std::to_string(kRegOutputValue + 1); // mbpoll counts from 1
    // Step 4's reference 28673 is 0x7000 + 1, the unmapped address from the libmodbus test. Step
    // 5's unit 9 has no module, so the gateway answers 0x0B.
    const Step steps[] = {
        {{"-a", "5", "-r", std::to_string(kRegId + 1)}, {}, 0, "[" + std::to_string(kRegId + 1) + "]: \t7"},
        {{"-a", "1", "-r", outputRef}, {"1234"}, 0, "Written 1 references"},
        {{"-a", "1", "-r", outputRef}, {}, 0, "[" + outputRef + "]: \t1234"},
        {{"-a", "1", "-r", "28673"}, {}, 1, "Illegal data address"},
        {{"-a", "9", "-r", std::to_string(kRegId + 1)}, {}, 1, "Target device failed to respond"},
    };
    for (const Step& step : steps) {
        // These are mbpoll's options for TCP mode, the port, a single poll and a timeout of 1. The
        // step's own arguments follow, then the host, then any values to write.
        std::vector<std::string> args = {"-m", "tcp", "-p", std::to_string(tcp), "-1", "-o", "1"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        args.push_back("127.0.0.1");
        args.insert(args.end(), step.values.begin(), step.values.end());
        const ProgramRun run = RunProgram("/usr/bin/mbpoll", args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run.exit, step.exit) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(step.says), std::string::npos) << run.out << run.err;
    }
}

} // namespace
