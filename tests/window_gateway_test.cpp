// Gateways in place of serial devices: KV31_PORTS entries that name them, the MBAP<->RTU
// conversion of a Modbus TCP port, the gateway port under DeviceSio against a hand-driven server,
// and the window through the simulator's --rtu-tcp and --tcp listeners. Loopback only.
#include "codec.h"
#include "fakes.h"
#include "fd.h"
#include "frame_bytes.h"
#include "loopback.h"
#include "frmmain.h"
#include "manual_timer.h"
#include "framer.h"
#include "gateway_port.h"
#include "memory_settings.h"
#include "port_map.h"
#include "device_sio.h"

#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include "sim_listeners.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// ---- KV31_PORTS entries that name gateways -------------------------------------------------

struct MapRow {
    const char* name;
    const char* entry; // for port 7
    std::optional<GatewayAddress> gateway;
};

using Mode = GatewayAddress::Mode;
const MapRow kMapRows[] = {
    {"RtuOverTcpWithPort", "7=rtu+tcp://192.0.2.10:4001", GatewayAddress{Mode::RtuOverTcp, "192.0.2.10", 4001}},
    {"ModbusTcpNameDefaultPort", "7=tcp://gw.local", GatewayAddress{Mode::ModbusTcp, "gw.local", 502}},
    {"IPv6InBrackets", "7=tcp://[::1]:1502", GatewayAddress{Mode::ModbusTcp, "::1", 1502}},
    {"IPv6DefaultPort", "7= rtu+tcp://[fe80::1] ", GatewayAddress{Mode::RtuOverTcp, "fe80::1", 502}},
    {"NoHost", "7=tcp://", std::nullopt},
    {"IPv6WithoutBrackets", "7=tcp://::1:502", std::nullopt},
    {"PortZero", "7=tcp://gw:0", std::nullopt},
    {"PortTooLarge", "7=tcp://gw:65536", std::nullopt},
    {"ColonWithoutPort", "7=tcp://gw:", std::nullopt},
    {"UnclosedBracket", "7=rtu+tcp://[::1", std::nullopt},
    {"JunkAfterBracket", "7=tcp://[::1]x", std::nullopt},
    {"PathAfterHost", "7=tcp://gw/x", std::nullopt},
};

class PortMapGateways : public testing::TestWithParam<MapRow> {};

TEST_P(PortMapGateways, KeepsWellFormedGatewaysAndSkipsOthersWithAWarning)
{
    const MapRow& row = GetParam();
    std::vector<std::string> warnings;
    // Each spec starts with a plain device for port 1, so every row also checks that a bad gateway
    // entry leaves its neighbours alone.
    const PortMap map = PortMap::FromSpec(std::string("1=/tmp/ttyV0,") + row.entry, &warnings);
    EXPECT_EQ(map.DeviceOf(1), "/tmp/ttyV0");
    // A device path is not a gateway, so port 1 must report none even when port 7 holds a good
    // one.
    EXPECT_EQ(map.GatewayOf(1), std::nullopt);
    EXPECT_EQ(map.GatewayOf(7), row.gateway);
    if (row.gateway) {
        // The streamed front() is evaluated only when the expectation fails, that is only when the
        // vector has an element.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        // A kept gateway still has a device text, and IsGatewayText must recognise it so the rest
        // of the program treats the port as a connection.
        EXPECT_TRUE(IsGatewayText(map.DeviceOf(7))) << map.DeviceOf(7);
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(row.entry), std::string::npos) << warnings[0];
        EXPECT_EQ(map.DeviceOf(7), PortMap::DefaultDevice(7)) << "a skipped entry leaves the platform's device";
    }
}

// Each row's name becomes the test's suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Entries, PortMapGateways, testing::ValuesIn(kMapRows), [](const auto& row) { return std::string(row.param.name); });

// ---- RTU frames to MBAP requests -----------------------------------------------------------

struct RequestRow {
    const char* name;
    // The whole RTU frame as written to the port, CRC included.
    Bytes rtu;
    // Stamped into the first two bytes of the MBAP header.
    std::uint16_t transaction;
    Bytes mbap; // empty: nothing goes out
};

// Builds a frame of `size` bytes: station 1, function 0x10, the rest 0x55. Filled(254) is station
// plus a 253-byte PDU, the longest the conversion accepts.
Bytes Filled(std::size_t size)
{
    Bytes b(size, 0x55);
    b[0] = 1;
    b[1] = 0x10;
    return b;
}

// An MBAP request is the RTU frame minus its two CRC bytes, behind transaction, protocol 0 and a
// length counting unit plus PDU. ReadId's 8 bytes lose the CRC, leaving 6, so the length is 00 06.
// Filled(254) gives length 0xFE; Filled(255) would need 0xFF and nothing goes out, as with a bad
// CRC or a frame holding only the station byte. Station 0 passes through unchanged.
const RequestRow kRequestRows[] = {
    {"ReadId", H("01 03 00 21 00 01 D4 00"), 1, H("00 01 00 00 00 06 01 03 00 21 00 01")},
    {"WriteSingleHighTransaction", WithCrc(H("05 06 00 25 00 0A")), 0xBEEF, H("BE EF 00 00 00 06 05 06 00 25 00 0A")},
    {"StationZeroProbe", H("00 03 00 00 00 05 84 18"), 0x1234, H("12 34 00 00 00 06 00 03 00 00 00 05")},
    {"LongestPdu", WithCrc(Filled(254)), 2, Cat({H("00 02 00 00 00 FE"), Filled(254)})},
    {"PduTooLong", WithCrc(Filled(255)), 2, {}},
    {"BadCrc", H("01 03 00 21 00 01 D4 01"), 1, {}},
    {"NoFunction", WithCrc(H("01")), 1, {}},
};

class MbapRequests : public testing::TestWithParam<RequestRow> {};

TEST_P(MbapRequests, CarryStationAndPduWithoutTheCrc)
{
    const RequestRow& row = GetParam();
    // Compared as hex text so a failure prints readable bytes.
    EXPECT_EQ(GetHEXString(MbapRequestOf(row.rtu, row.transaction)), GetHEXString(row.mbap));
}

INSTANTIATE_TEST_SUITE_P(Frames, MbapRequests, testing::ValuesIn(kRequestRows), [](const auto& row) { return std::string(row.param.name); });

// ---- MBAP replies to RTU frames ------------------------------------------------------------

const Bytes kIdReply1 = H("00 01 00 00 00 05 01 03 02 3A 7C"); // transaction 1
// The MBAP body (unit and PDU) with the CRC appended; its register 3A 7C is 14972, the ID the
// window test expects.
const Bytes kIdRtu = H("01 03 02 3A 7C AB 05");                // as the module sends it on a line
// The same bytes as the ReadId row, so Request on a fresh stream sends transaction 1.
const Bytes kIdRequest = H("01 03 00 21 00 01 D4 00");          // the read it answers

struct ReplyRow {
    const char* name;
    // When true, Request(kIdRequest) runs first and transaction 1 becomes the awaited one.
    bool asked;                          // a request in flight: transaction 1
    // Fed in order into one output buffer, so a reply may be split anywhere across chunks.
    std::vector<Bytes> chunks;
    Bytes rtu;
    // Bytes the stream still holds after the last chunk. Only HeaderWaitsForItsPdu leaves any: its
    // header says 5 bytes follow but only unit and function came, so 6 + 2 = 8 wait.
    std::size_t buffered = 0;
};

// One-byte chunks force Feed to reassemble header and PDU across eight calls or more.
std::vector<Bytes> Bytewise(const Bytes& b)
{
    std::vector<Bytes> out;
    for (std::uint8_t x : b)
        out.push_back({x});
    return out;
}

// Traces: a transaction 7 reply is skipped and the transaction 1 reply after it in the same read
// still converts; a second copy of the same reply yields nothing, the request being answered; a
// non-zero protocol field drops the rest of that read, including a good reply in it; length 1
// (unit only) and length 255 are refused with nothing kept; a header claiming FFFF bytes is
// dropped, and the next chunk is parsed from its own start.
const ReplyRow kReplyRows[] = {
    {"Whole", true, {kIdReply1}, kIdRtu},
    {"ByteByByte", true, Bytewise(kIdReply1), kIdRtu},
    {"Exception", true, {H("00 01 00 00 00 03 01 83 02")}, WithCrc(H("01 83 02"))},
    {"GatewayAddressSilent", true, {H("00 01 00 00 00 03 05 83 0B")}, WithCrc(H("05 83 0B"))},
    {"LateReplyBeforeTheRightOne", true, {Cat({H("00 07 00 00 00 05 01 03 02 12 34"), kIdReply1})}, kIdRtu},
    {"OneReplyARequest", true, {kIdReply1, kIdReply1}, kIdRtu},
    {"NoRequestInFlight", false, {kIdReply1}, {}},
    {"HeaderWaitsForItsPdu", true, {H("00 01 00 00 00 05 01 03")}, {}, 8},
    {"OtherProtocolDropsTheRestOfTheRead", true, {Cat({H("00 01 00 01 00 05 01 03 02 3A 7C"), kIdReply1})}, {}},
    {"LengthWithoutFunction", true, {H("00 01 00 00 00 01 01")}, {}},
    {"Length255", true, {H("00 01 00 00 00 FF")}, {}},
    {"ReadAfreshAfterAGarbledHeader", true, {H("00 01 00 00 FF FF"), kIdReply1}, kIdRtu},
};

class MbapRepliesToRtu : public testing::TestWithParam<ReplyRow> {};

TEST_P(MbapRepliesToRtu, ComeOutAsRtuOnlyForTheRequestInFlight)
{
    const ReplyRow& row = GetParam();
    MbapReplies stream;
    if (row.asked) {
        // Request returns the MBAP form it sends and arms its transaction as the one a reply must
        // carry.
        EXPECT_EQ(GetHEXString(stream.Request(kIdRequest)), "00 01 00 00 00 06 01 03 00 21 00 01");
    }
    Bytes rtu;
    for (const Bytes& chunk : row.chunks)
        stream.Feed(chunk.data(), chunk.size(), rtu);
    EXPECT_EQ(GetHEXString(rtu), GetHEXString(row.rtu));
    // A non-zero count means part of a reply is held for the next Feed.
    EXPECT_EQ(stream.Buffered(), row.buffered);
}

INSTANTIATE_TEST_SUITE_P(Streams, MbapRepliesToRtu, testing::ValuesIn(kReplyRows), [](const auto& row) { return std::string(row.param.name); });

// ---- One Modbus TCP client policy for the window's port and the engine ---------------------

// A client as a test drives it: sends a request and gives its transaction, or is offered a reply
// under a transaction and says whether it took it.
struct TcpClient {
    std::function<std::uint16_t()> send;
    std::function<bool(std::uint16_t)> offer;
};

// Writes the transaction big-endian over the first two bytes, e.g. 0xBEEF becomes BE EF; the body
// stays the ID reply.
Bytes IdReplyUnder(std::uint16_t transaction)
{
    Bytes wire = kIdReply1;
    wire[0] = static_cast<std::uint8_t>(transaction >> 8);
    wire[1] = static_cast<std::uint8_t>(transaction & 0xFF);
    return wire;
}

// Each step sends a request or offers a reply under the transaction `shift` away from the last
// one sent; `taken` is what every client must make of it.
struct PolicyStep {
    bool send;
    // Added to the last transaction sent, so -1 is stale, +1 is early and 0 is the awaited one.
    int shift;
    bool taken;
};

// The same steps drive three separate implementations; each starts fresh, so each first send must
// return 1.
TEST(MbapClientPolicy, TheWindowsPortAndTheEngineTakeAndDropTheSameReplies)
{
    // Trace: offering 1 with nothing sent is refused. After sending 1, offers of 0 and 2 are
    // refused, 1 is taken, and 1 again is refused. After sending 2 then 3, the reply for 2 is
    // refused and only 3 is taken: one request in flight, the last.
    const std::vector<PolicyStep> steps = {
        {false, 1, false}, // nothing in flight yet
        {true, 0, false},  {false, -1, false}, {false, 1, false}, {false, 0, true}, {false, 0, false}, // stale, early, right, twice
        {true, 0, false},  {true, 0, false},   {false, -1, false}, {false, 0, true}, // the reply to a request sent before the last
    };
    // The bare policy, the engine's framer and the window's port are the three clients compared.
    modbus::MbapClient policy;
    kv31::MbapFramer framer;
    MbapReplies port;
    const modbus::Frame readId{1, 0, {0x03, H("00 21 00 01")}};
    const std::vector<std::pair<const char*, TcpClient>> clients = {
        {"policy", {[&] { return policy.Begin(); },
                    [&](std::uint16_t t) { return policy.Take(*modbus::DecodeMbap(modbus::Direction::Reply, IdReplyUnder(t))); }}},
        {"engine", {[&] { return modbus::Word(framer.Encode(readId), 0); },
                    [&](std::uint16_t t) {
                        modbus::Frame reply;
                        // Taken means the framer both decodes the reply cleanly and reports the
                        // offered transaction.
                        return framer.Decode(IdReplyUnder(t), reply) == kv31::Framer::Integrity::Ok && reply.transaction == t;
                    }}},
        {"window", {[&] { return modbus::Word(port.Request(kIdRequest), 0); },
                    [&](std::uint16_t t) {
                        Bytes rtu;
                        const Bytes wire = IdReplyUnder(t);
                        port.Feed(wire.data(), wire.size(), rtu);
                        // Taken means the RTU form came out; no output means the port dropped the
                        // reply.
                        return rtu == kIdRtu;
                    }}},
    };
    for (const auto& [name, client] : clients) {
        std::uint16_t last = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const PolicyStep& step = steps[i];
            if (step.send) {
                const std::uint16_t next = client.send();
                // The cast makes the expectation wrap from 65535 to 0 as a 16-bit transaction
                // would.
                EXPECT_EQ(next, static_cast<std::uint16_t>(last + 1)) << name << " step " << i << ": numbered one after another";
                last = next;
            } else {
                EXPECT_EQ(client.offer(static_cast<std::uint16_t>(last + step.shift)), step.taken) << name << " step " << i;
            }
        }
    }
}

// ---- Sockets on the loopback address -------------------------------------------------------

int Accept(int listenFd, int ms = kWatchdogMs)
{
    pollfd p{listenFd, POLLIN, 0};
    // Returns -1 when nothing connects within `ms`, without blocking in accept.
    return ::poll(&p, 1, ms) == 1 ? ::accept(listenFd, nullptr, nullptr) : -1;
}

// Collects up to `count` bytes, never reading past them so later bytes stay queued; returns fewer
// on timeout, on the peer closing or on an error.
Bytes ReceiveExactly(int fd, std::size_t count, int ms = kWatchdogMs)
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short 50 ms polls let the loop recheck the deadline.
        if (::poll(&p, 1, 50) != 1)
            continue;
        std::uint8_t buf[512];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool SendAll(int fd, const Bytes& b)
{
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // counts as failure and is not retried.
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// ---- The gateway port under DeviceSio, against a hand-driven gateway ----------------------------

TEST(GatewayPort, ModbusTcpSendsMbapTakesOnlyTheAwaitedReplyAndLosesTheLinkWithTheConnection)
{
    Listener gateway;
    DeviceSio sio(PortMap::Only({{1, "tcp://127.0.0.1:" + std::to_string(gateway.Port())}}));
    ASSERT_EQ(sio.sio_open(1), SIO_OK);
    // The connect done in sio_open already sits in the listen backlog, so accepting after opening
    // still finds it.
    Fd peer(Accept(gateway.Socket()));
    ASSERT_GE(peer.get(), 0);
    // Line settings are taken and change nothing on the connection.
    EXPECT_EQ(sio.sio_ioctl(1, BaudCodeOf(9600), SioMode::BIT_8 | SioMode::P_EVEN | SioMode::STOP_2), SIO_OK);
    EXPECT_EQ(sio.sio_getbaud(1), 9600);
    EXPECT_EQ(sio.sio_flowctrl(1, SioMode::CTS_RTS), SIO_OK);
    EXPECT_EQ(sio.sio_DTR(1, 1), SIO_OK);
    EXPECT_EQ(sio.sio_RTS(1, 0), SIO_OK);

    const Bytes badCrc = H("01 03 00 21 00 01 D4 01");
    // The write reports all 8 bytes taken although the bad frame never reaches the gateway.
    EXPECT_EQ(sio.sio_write(1, badCrc.data(), static_cast<int>(badCrc.size())), 8) << "taken, and dropped";
    const Bytes readId = H("01 03 00 21 00 01 D4 00");
    ASSERT_EQ(sio.sio_write(1, readId.data(), static_cast<int>(readId.size())), 8);
    // Transaction 2 shows the dropped frame still used up number 1, which is why the late reply
    // below carries 00 01.
    EXPECT_EQ(GetHEXString(ReceiveExactly(peer.get(), 12)), "00 02 00 00 00 06 01 03 00 21 00 01") << "only the good frame went out";

    // A late reply to the dropped frame, then the reply awaited, in one piece.
    ASSERT_TRUE(SendAll(peer.get(), Cat({H("00 01 00 00 00 05 01 03 02 12 34"), H("00 02 00 00 00 05 01 03 02 3A 7C")})));
    // A positive result means converted bytes are ready.
    ASSERT_GT(sio.sio_waitinput(1, kWatchdogMs), 0);
    std::uint8_t buf[64];
    const int n = sio.sio_read(1, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Only the reply under transaction 2 comes out, as the RTU frame a line would carry.
    EXPECT_EQ(GetHEXString(Bytes(buf, buf + n)), GetHEXString(kIdRtu));

    ::shutdown(peer.get(), SHUT_RDWR);
    EXPECT_EQ(sio.sio_waitinput(1, kWatchdogMs), SIO_READFAIL);
    EXPECT_EQ(sio.sio_read(1, buf, sizeof buf), SIO_READFAIL);
    EXPECT_EQ(sio.sio_write(1, readId.data(), static_cast<int>(readId.size())), SIO_WRITEFAIL);
    EXPECT_EQ(sio.sio_close(1), SIO_OK);
}

TEST(GatewayPort, RtuOverTcpPassesBytesBothWaysUnchanged)
{
    Listener gateway;
    DeviceSio sio(PortMap::Only({{2, "rtu+tcp://127.0.0.1:" + std::to_string(gateway.Port())}}));
    ASSERT_EQ(sio.sio_open(2), SIO_OK);
    Fd peer(Accept(gateway.Socket()));
    ASSERT_GE(peer.get(), 0);
    // No conversion on this mode: the bad CRC is carried as is.
    const Bytes anything = H("01 03 00 21 00 01 D4 01"); // a bad CRC too: the line carries it
    ASSERT_EQ(sio.sio_write(2, anything.data(), static_cast<int>(anything.size())), 8);
    EXPECT_EQ(ReceiveExactly(peer.get(), 8), anything);
    ASSERT_TRUE(SendAll(peer.get(), H("01 03 02")));
    // The reply comes in two sends, so it may reach the port in pieces; the loop reads until all 7
    // bytes are in or no more arrive within the watchdog.
    ASSERT_TRUE(SendAll(peer.get(), H("3A 7C AB 05")));
    Bytes got;
    while (got.size() < kIdRtu.size() && sio.sio_waitinput(2, kWatchdogMs) > 0) {
        std::uint8_t buf[64];
        const int n = sio.sio_read(2, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, kIdRtu);
}

TEST(GatewayPort, ARefusingOrSilentGatewayDoesNotOpen)
{
    const int closedPort = ClosedPort();
    SilentGateway silent;
    DeviceSio sio(PortMap::Only({{1, "tcp://127.0.0.1:" + std::to_string(closedPort)}, {2, "rtu+tcp://127.0.0.1:" + std::to_string(silent.Port())}}));
    // 200 ms keeps the silent gateway's failed open short.
    sio.SetConnectTimeout(200);
    EXPECT_EQ(sio.sio_open(1), SIO_OPENFAIL);
    EXPECT_EQ(sio.sio_open(2), SIO_OPENFAIL);
    std::uint8_t buf[8];
    // SIO_BADPORT, not a read failure: the failed open left no port to lose.
    EXPECT_EQ(sio.sio_read(2, buf, sizeof buf), SIO_BADPORT) << "a port that did not open stays closed";
}

TEST(GatewayPort, AGatewayThatStopsReadingLosesTheLinkAtTheFirstWriteItCannotTake)
{
    // The window never waits on a write: once the connection holds all it can, the next
    // write fails and the port is lost, as an adapter pulled out.
    Listener gateway;
    DeviceSio sio(PortMap::Only({{1, "rtu+tcp://127.0.0.1:" + std::to_string(gateway.Port())}}));
    ASSERT_EQ(sio.sio_open(1), SIO_OK);
    const Fd peer(Accept(gateway.Socket()));
    ASSERT_GE(peer.get(), 0);
    // 64 KiB blocks, at most 4096 of them (256 MiB), stopping at the first negative result.
    const Bytes block(64 * 1024, 0x55);
    int result = 0;
    std::size_t written = 0;
    // Loopback buffers hold some MiB: far fewer than this many blocks.
    for (int i = 0; i < 4096 && result >= 0; ++i) {
        result = sio.sio_write(1, block.data(), static_cast<int>(block.size()));
        // Only positive results count; a write may take part of a block.
        written += result > 0 ? static_cast<std::size_t>(result) : 0;
    }
    EXPECT_EQ(result, SIO_WRITEFAIL) << written << " bytes went into a connection nobody reads";
    std::uint8_t buf[8];
    EXPECT_EQ(sio.sio_read(1, buf, sizeof buf), SIO_READFAIL) << "the link is lost";
    // Once lost, the port refuses even a small write until closed.
    EXPECT_EQ(sio.sio_write(1, block.data(), 8), SIO_WRITEFAIL);
    EXPECT_EQ(sio.sio_close(1), SIO_OK);
}

// ---- KV31_CONNECT_TIMEOUT ------------------------------------------------------------------

// An environment variable set (or unset) for one test, as kv31tool would find it.
class Variable {
public:
    // Keeps any earlier value so the destructor puts the environment back as it was.
    Variable(const char* name, std::optional<std::string> value)
        : m_name(name)
    {
        // Copied into a string because a later setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Variable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Not copied; callers pass string literals, which outlive the object.
    const char* m_name;
    std::optional<std::string> m_old;
};

struct TimeoutRow {
    const char* name;
    std::optional<std::string> value; // nothing: unset
    int ms;
    bool warns;
};

// Only whole decimal digits from 1 to 600000 are taken; empty behaves as unset, silently. Anything
// else, signs, spaces, units, hex or overflow included, falls back to 3000 with a warning.
const TimeoutRow kTimeoutRows[] = {
    {"Unset", std::nullopt, 3000, false},
    {"Empty", "", 3000, false},
    {"OneMillisecond", "1", 1, false},
    {"TenMinutes", "600000", 600000, false},
    {"Plain", "250", 250, false},
    {"Zero", "0", 3000, true},
    {"AboveTenMinutes", "600001", 3000, true},
    {"Negative", "-5", 3000, true},
    {"BeyondInt", "99999999999", 3000, true},
    {"WithAUnit", "500ms", 3000, true},
    {"Fraction", "1.5", 3000, true},
    {"LeadingSpace", " 500", 3000, true},
    {"PlusSign", "+500", 3000, true},
    {"Hex", "0x10", 3000, true},
    {"Word", "fast", 3000, true},
};

class ConnectTimeoutVariable : public testing::TestWithParam<TimeoutRow> {};

TEST_P(ConnectTimeoutVariable, GivesTheGatewaysTimeOrTheDefaultWithAWarning)
{
    const TimeoutRow& row = GetParam();
    // Set before the DeviceSio is made, since it reads the variable in its constructor.
    const Variable timeout("KV31_CONNECT_TIMEOUT", row.value);
    std::ostringstream warnings;
    // std::cerr is pointed at a string stream for the construction alone and restored at once, so
    // only warnings printed while it is made are captured.
    std::streambuf* const stderrBuffer = std::cerr.rdbuf(warnings.rdbuf());
    const DeviceSio sio(PortMap::Only({})); // takes the variable as it is made
    std::cerr.rdbuf(stderrBuffer);
    EXPECT_EQ(sio.ConnectTimeout(), row.ms);
    if (row.warns) {
        // Warning rows all carry a value, so dereferencing it is sound; the warning quotes the
        // value and names the fallback.
        EXPECT_NE(warnings.str().find("KV31_CONNECT_TIMEOUT: \"" + *row.value + "\""), std::string::npos) << warnings.str();
        EXPECT_NE(warnings.str().find("using 3000"), std::string::npos) << warnings.str();
    } else {
        EXPECT_EQ(warnings.str(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ConnectTimeoutVariable, testing::ValuesIn(kTimeoutRows), [](const auto& row) { return std::string(row.param.name); });

// ---- The window through the simulator's gateway --------------------------------------------

// kv31sim with one module at station 1 behind both listeners, on ports it chose itself.
struct SimGateway : SimListeners {
    // Port 0 lets each listener pick a free port, read back afterwards, so parallel runs do not
    // collide.
    SimGateway()
        : SimListeners({"--quiet", "--tcp", "0", "--rtu-tcp", "0"})
        , tcp(TcpPort())
        , rtuTcp(RtuTcpPort())
    {
    }
    int tcp;
    int rtuTcp;
};

class GatewayWindow {
public:
    MemorySettingsStore settings;
    RecordingMessages messages;
    // Filled in creation order by the factory in Open; the window owns the timers, so the pointers
    // hold only while it lives.
    std::vector<ManualTimer*> timers; // timerPCComm, then Timer1
    // The window's clock; tests advance it by hand to make timeouts pass.
    std::uint32_t now = 0;
    std::chrono::steady_clock::duration listTook{}; // building the port list, last time
    DeviceSio* ports = nullptr;                         // the window's, from Open

    // The window on `sio`, with the port list as kv31tool builds it.
    std::unique_ptr<frmMain> Open(DeviceSio& sio)
    {
        ports = &sio;
        timers.clear();
        MainServices services{sio,      [this] { return now; },
                              [this] {
                                  auto t = std::make_unique<ManualTimer>();
                                  timers.push_back(t.get());
                                  return t;
                              },
                              messages, settings, [&sio](int port) { return PortTooltip(sio.Map().DeviceOf(port)); }, {}, kv31::kDefaultWebAddress, {}};
        // Timed around PortsThatOpen alone, so listTook measures how long probing the ports took.
        services.listPorts = [this, &sio] {
            const auto started = std::chrono::steady_clock::now();
            const std::vector<int> open = sio.PortsThatOpen();
            listTook = std::chrono::steady_clock::now() - started;
            return std::vector<std::int32_t>(open.begin(), open.end());
        };
        return std::make_unique<frmMain>(services);
    }

    template <typename T>
    static T* C(frmMain& w, const char* name)
    {
        // Looks the control up by object name; a missing one records a failure naming it.
        T* control = w.findChild<T*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    static QString Pane(frmMain& w) { return C<QPlainTextEdit>(w, "txtMonitor")->toPlainText(); }
    static QStringList Ports(frmMain& w)
    {
        QStringList names;
        auto* list = C<QComboBox>(w, "ComboPort");
        for (int i = 0; i < list->count(); ++i)
            names << list->itemText(i);
        return names;
    }

    // Clicks a button and lets the window take what the port brings, as it comes, until
    // `length` reply bytes are in; then lets the reply fall silent and the reply timer run out.
    void Press(frmMain& w, const char* button, int length)
    {
        C<QPushButton>(w, button)->click();
        while (w.Comm().DataLen() < length && ports->sio_waitinput(w.Comm().PortNo(), kWatchdogMs) > 0 && timers[0]->FireIfEnabled()) {
        }
        // Moving the clock 150 ms ahead lets the window treat the reply as finished before the
        // timers fire.
        now += 150;
        timers[0]->FireIfEnabled();
        timers[1]->FireIfEnabled();
    }
};

class WindowThroughGateway : public testing::TestWithParam<const char*>, public GatewayWindow {};

TEST_P(WindowThroughGateway, OpensReadsTheIdWritesAnOutputClosesAndWarnsWhenTheGatewayStops)
{
    const std::string scheme = GetParam();
    SimGateway sim;
    ASSERT_TRUE(sim.tcp > 0 && sim.rtuTcp > 0);
    // The same window test runs against either listener, picked by scheme.
    const std::string gateway = scheme + "://127.0.0.1:" + std::to_string(scheme == "tcp" ? sim.tcp : sim.rtuTcp);
    const Variable portsVariable("KV31_PORTS", "1=" + gateway);
    // Destroyed before portsVariable, so the environment is restored only after the port closes.
    DeviceSio sio; // KV31_PORTS from the environment, as kv31tool takes it
    auto w = Open(sio);
    auto* list = C<QComboBox>(*w, "ComboPort");
    // COM1 is listed only if its gateway opens during the listing.
    ASSERT_TRUE(Ports(*w).contains("COM1")) << Ports(*w).join(",").toStdString();
    list->setCurrentIndex(list->findText("COM1"));
    EXPECT_EQ(list->itemData(list->currentIndex(), Qt::ToolTipRole).toString().toStdString(), gateway);
    // Rate, parity and stop bits do not reach the module behind a gateway: any will do.
    C<QComboBox>(*w, "Combt")->setCurrentText("1200");
    C<QComboBox>(*w, "Parity")->setCurrentIndex(2);
    C<QPushButton>(*w, "cmdOpenPort")->click();
    ASSERT_TRUE(w->Comm().PortOpen()) << messages.Last();
    C<QLineEdit>(*w, "Slaveaddr")->setText("1");

    Press(*w, "Command58", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "random_ID")->text(), "14972");
    // The pane shows the RTU request and reply in both modes, so the Modbus TCP conversion stays
    // out of the window's view.
    EXPECT_TRUE(Pane(*w).endsWith("发送: \n01 03 00 21 00 01 D4 00\n接收: \n01 03 02 3A 7C AB 05\n")) << Pane(*w).toStdString();

    C<QComboBox>(*w, "DACch")->setCurrentIndex(1);
    C<QCheckBox>(*w, "AD_OR_MA")->click();
    C<QLineEdit>(*w, "DAC1")->setText("5");
    // The press awaiting an 8-byte reply is followed by one awaiting 7, after the field is
    // cleared, so the value shown afterwards can only have come back from the module.
    Press(*w, "Command13", 8);
    C<QLineEdit>(*w, "DAC1")->setText("");
    Press(*w, "Command14", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "DAC1")->text(), "5.0000");
    // No message box in the whole exchange.
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();

    C<QPushButton>(*w, "cmdClosePort")->click();
    EXPECT_FALSE(w->Comm().PortOpen());
    EXPECT_TRUE(C<QPushButton>(*w, "cmdOpenPort")->isEnabled());

    // Open again, then the gateway goes away under the open port.
    C<QPushButton>(*w, "cmdOpenPort")->click();
    ASSERT_TRUE(w->Comm().PortOpen()) << messages.Last();
    sim.Stop();
    // The simulator closing reaches the port as a read failure before the window polls.
    EXPECT_EQ(sio.sio_waitinput(1, kWatchdogMs), SIO_READFAIL) << "the gateway's end reaches the port";
    // Five ticks of 50 ms let the window poll, find the link lost and close the port.
    for (int i = 0; i < 5; ++i) {
        now += 50;
        timers[0]->FireIfEnabled();
    }
    // Exactly one warning, not one per tick.
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "串口COM1已断开（设备被拔出或已关闭），请检查连接后重新打开。");
    EXPECT_EQ(messages.shown[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(C<QPushButton>(*w, "cmdOpenPort")->isEnabled());
    EXPECT_FALSE(C<QPushButton>(*w, "cmdClosePort")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowThroughGateway, testing::Values("rtu+tcp", "tcp"),
                         [](const auto& row) { return std::string(row.param) == "tcp" ? std::string("ModbusTcp") : std::string("RtuOverTcp"); });

class GatewayPortList : public testing::Test, public GatewayWindow {};

// How many of this machine's TCP connections to 127.0.0.1 at one of `ports` wait for the
// other side's answer to their first packet (state SYN_SENT in /proc/net/tcp).
std::size_t PendingConnects(const std::set<int>& ports)
{
    // Linux's IPv4 TCP table: a heading line, then one line per socket.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::size_t pending = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The first four columns are slot, local address, remote address and state, all hex.
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        // Keeps only state 02 to the loopback address as the table writes it.
        if (state != "02" || colon == std::string::npos || remote.substr(0, colon) != "0100007F")
            continue;
        // The remote port follows the colon in hex, hence base 16.
        if (ports.count(std::stoi(remote.substr(colon + 1), nullptr, 16)) > 0)
            ++pending;
    }
    return pending;
}

TEST_F(GatewayPortList, UnreachableGatewaysAreLeftOutAndCostOneConnectTimeoutTogether)
{
    Listener live;
    const int closedPort = ClosedPort();
    std::vector<std::unique_ptr<SilentGateway>> silent;
    std::set<int> silentPorts;
    // Gateways alone: the platform's serial ports take their own time to try on each machine.
    std::map<int, std::string> gateways{{1, "rtu+tcp://127.0.0.1:" + std::to_string(live.Port())},
                                        {2, "tcp://127.0.0.1:" + std::to_string(closedPort)}};
    // Ports 3 to 7 each name a gateway that never answers, five in all.
    for (int port = 3; port <= 7; ++port) {
        silent.push_back(std::make_unique<SilentGateway>());
        silentPorts.insert(silent.back()->Port());
        gateways[port] = "tcp://127.0.0.1:" + std::to_string(silent.back()->Port());
    }
    DeviceSio sio(PortMap::Only(gateways));
    constexpr int kTimeoutMs = 500;
    sio.SetConnectTimeout(kTimeoutMs);

    // Tried all at once, the five silent gateways' connections wait together for the whole
    // connect timeout; tried one after another, never more than one waits.
    std::atomic<bool> listed{false};
    std::atomic<bool> allAtOnce{false};
    // Watches from another thread while the window lists ports, stopping once all five connects
    // pend at the same moment or the listing is done.
    std::thread watch([&] {
        WaitFor([&] {
            allAtOnce = PendingConnects(silentPorts) == silentPorts.size();
            return allAtOnce || listed;
        });
    });
    auto w = Open(sio);
    // Set only after Open returns, so the watcher can see the pending connects only while the
    // window builds its list.
    listed = true;
    watch.join();

    const QStringList shown = Ports(*w);
    EXPECT_TRUE(shown.contains("COM1")) << shown.join(",").toStdString();
    for (const char* left : {"COM2", "COM3", "COM4", "COM5", "COM6", "COM7"})
        EXPECT_FALSE(shown.contains(left)) << left;
    // A silent gateway is only given up after the connect timeout, so the listing cannot finish
    // sooner.
    EXPECT_GE(listTook, std::chrono::milliseconds(kTimeoutMs)) << "the silent gateways were waited for";
    // Five pending together proves the probes ran at once, not one after another.
    EXPECT_TRUE(allAtOnce) << "the silent gateways were tried one after another";
}

} // namespace
