// kv31ctl through Ethernet gateways, as a program: get, set and exceptions against an
// independent Modbus TCP server (libmodbus) and against the simulator's Modbus TCP and RTU over
// TCP listeners (registers by address, settings that wait for a restart); replies of another
// transaction from a misbehaving gateway; refused and dropped connections; scan over several
// gateways and a serial port at once. Loopback only.
#include "kv31_protocol.h"
#include "loopback.h"
#include "pdu.h"
#include "run_program.h"
#include "sim_harness.h"
#include "test_paths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "sim_listeners.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr std::uint16_t kId = 14972;

using modbus::Word;

// A Modbus TCP server of libmodbus on 127.0.0.1 at a port the system picks: holding registers
// 0x0000..0x01FF only, so a name above them draws exception 02.
class LibmodbusTcpServer {
public:
    LibmodbusTcpServer()
    {
        m_mapping = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0x200, 0, 0);
        m_mapping->tab_registers[kv31::kRegId] = kId;
        m_mapping->tab_registers[kv31::kRegStationAddress] = 1;
        m_ctx = modbus_new_tcp("127.0.0.1", 0);
        m_listen = modbus_tcp_listen(m_ctx, 4);
        sockaddr_in a{};
        socklen_t length = sizeof a;
        if (m_listen < 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("modbus_tcp_listen");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LibmodbusTcpServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        modbus_free(m_ctx);
        modbus_mapping_free(m_mapping);
    }
    int Port() const { return m_port; }
    std::uint16_t Register(std::uint16_t reg)
    {
        std::lock_guard lock(m_mutex);
        return m_mapping->tab_registers[reg];
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int listen = m_listen;
            if (modbus_tcp_accept(m_ctx, &listen) < 0)
                continue;
            modbus_set_indication_timeout(m_ctx, 0, 50000);
            while (!m_stop) {
                std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
                const int n = modbus_receive(m_ctx, query);
                if (n > 0) {
                    std::lock_guard lock(m_mutex);
                    modbus_reply(m_ctx, query, n, m_mapping);
                } else if (n < 0 && errno != ETIMEDOUT) {
                    break; // the client has gone
                }
            }
            modbus_close(m_ctx);
        }
    }

    modbus_t* m_ctx = nullptr;
    modbus_mapping_t* m_mapping = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A misbehaving gateway on a raw socket: each MBAP request gets what `answer` makes of it
// (the connection number counts from 0); nothing closes the connection.
class RawGateway {
public:
    using Answer = std::function<std::optional<Bytes>(const Bytes& request, int connection)>;
    explicit RawGateway(Answer answer)
        : m_answer(std::move(answer))
        , m_thread([this] { Serve(); })
    {
    }
    ~RawGateway()
    {
        m_stop = true;
        m_thread.join();
    }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(m_listener.Port()); }
    int Requests() const { return m_requests; }

private:
    void Serve()
    {
        for (int connection = 0; !m_stop;) {
            pollfd p{m_listener.Socket(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = m_listener.Accept();
            Bytes in;
            bool open = fd >= 0;
            while (open && !m_stop) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0)
                    continue;
                std::uint8_t buf[512];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.insert(in.end(), buf, buf + n);
                while (open && in.size() >= 6 && in.size() >= 6u + Word(in, 4)) {
                    const Bytes request(in.begin(), in.begin() + 6 + Word(in, 4));
                    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(request.size()));
                    ++m_requests;
                    const std::optional<Bytes> reply = m_answer(request, connection);
                    open = reply.has_value();
                    if (open && !reply->empty())
                        (void)::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
                }
            }
            if (fd >= 0)
                ::close(fd);
            ++connection;
        }
    }

    Answer m_answer;
    Listener m_listener{4};
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread; // last: it serves the members above
};

// A read's reply under the request's header with the transaction shifted by `shift`.
Bytes ReadReply(const Bytes& request, std::uint16_t value, int shift = 0)
{
    const auto transaction = static_cast<std::uint16_t>(Word(request, 0) + shift);
    return {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF), 0, 0, 0, 5, request[6], request[7], 2,
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

// kv31sim with both gateway listeners up, or an exception.
class GatewaySim : public SimListeners {
public:
    explicit GatewaySim(std::vector<std::string> args)
        : SimListeners(std::move(args))
    {
        if (Tcp().empty() || RtuTcp().empty())
            throw std::runtime_error("kv31sim announced no listeners");
    }
};

std::vector<std::string> SimArgs(std::vector<std::string> extra)
{
    std::vector<std::string> args = {"--quiet", "--tcp", "0", "--rtu-tcp", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

ProgramRun Ctl(std::vector<std::string> args)
{
    return RunProgram(KV31CTL_PATH, std::move(args), {"XDG_CONFIG_HOME=/nonexistent-kv31-config"});
}

// ---- get, set and exceptions on three servers -------------------------------------------------

enum class Server { Libmodbus, SimTcp, SimRtuTcp };

struct Step {
    std::vector<std::string> args; // after --port and --station
    int exit;
    std::string out;  // the whole of stdout
    std::string says; // part of stderr
};

struct ServerCase {
    const char* name;
    Server server;
    int station;
    std::vector<Step> steps;
};

class CtlThroughGateway : public testing::TestWithParam<ServerCase> {};

TEST_P(CtlThroughGateway, GetsSetsAndNamesExceptions)
{
    const ServerCase& c = GetParam();
    std::optional<LibmodbusTcpServer> libmodbus;
    std::optional<GatewaySim> sim;
    std::string url;
    if (c.server == Server::Libmodbus) {
        libmodbus.emplace();
        url = "tcp://127.0.0.1:" + std::to_string(libmodbus->Port());
    } else {
        sim.emplace(SimArgs({"--module", "addr=" + std::to_string(c.station)}));
        url = c.server == Server::SimTcp ? sim->Tcp() : sim->RtuTcp();
    }
    for (const Step& step : c.steps) {
        std::vector<std::string> args = {"--port", url, "--station", std::to_string(c.station), "--timeout", "300"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const ProgramRun run = Ctl(args);
        const std::string what = c.name + std::string(": ") + step.args[0] + " " + step.args[1];
        EXPECT_EQ(run.exit, step.exit) << what << "\n" << run.err;
        EXPECT_EQ(run.out, step.out) << what;
        EXPECT_NE(run.err.find(step.says), std::string::npos) << what << ": " << run.err;
    }
    if (libmodbus) {
        EXPECT_EQ(libmodbus->Register(kv31::kRegOutputValue), 1234) << "the write reached the server's register";
    }
}

const std::vector<Step> kGetSet = {
    {{"get", "id"}, 0, "14972\n", ""},
    {{"set", "output1", "1234"}, 0, "", ""},
    {{"get", "output1"}, 0, "1234\n", ""},
};

std::vector<Step> With(std::vector<Step> steps, Step more)
{
    steps.push_back(std::move(more));
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CtlThroughGateway,
    testing::Values(
        ServerCase{"Libmodbus", Server::Libmodbus, 1,
                   With(kGetSet, {{"get", "source1"}, 3, "", "the module answered with exception 2 (illegal data address)"})},
        // The simulated gateway answers 0x0B for a unit with no module behind it.
        ServerCase{"SimTcp", Server::SimTcp, 5,
                   With(kGetSet, {{"--station", "6", "get", "id"}, 3, "", "the gateway answered with exception 11 (gateway: the target did not answer)"})},
        // RTU over TCP has no gateway of its own to answer: a missing station is silence.
        ServerCase{"SimRtuTcp", Server::SimRtuTcp, 5, With(kGetSet, {{"--station", "6", "get", "id"}, 2, "", "no reply (timeout)"})},
        // A register by address goes through as a name does. Of the settings that wait for a
        // restart only the station shows through a gateway: its serial side's rate is not seen.
        ServerCase{"SimTcpSettingsAtRestart", Server::SimTcp, 5,
                   {{{"get", "reg:0x0021"}, 0, "14972\n", ""},
                    {{"set", "baud", "19200"}, 0, "", "kv31ctl: baud: set to 19200; it takes effect at the module's restart (kv31ctl restart)\n"},
                    {{"set", "station", "7"}, 0, "", "kv31ctl: station: set to 7; the module keeps 5 until its restart (kv31ctl restart)\n"},
                    {{"get", "baud", "station"}, 0, "baud 19200\nstation 7 (takes effect at the module's restart)\n", ""}}}),
    [](const testing::TestParamInfo<ServerCase>& p) { return p.param.name; });

// ---- Replies of another transaction ---------------------------------------------------------

struct MismatchCase {
    const char* name;
    RawGateway::Answer answer;
    const char* says;
};

class CtlMismatch : public testing::TestWithParam<MismatchCase> {};

TEST_P(CtlMismatch, NeverPrintsTheValueOfAnotherTransaction)
{
    RawGateway gateway(GetParam().answer);
    const ProgramRun run = Ctl({"--port", gateway.Url(), "--timeout", "200", "--retries", "1", "get", "id"});
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("999"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_EQ(gateway.Requests(), 2) << "asked once more after the mismatch";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CtlMismatch,
    testing::Values(MismatchCase{"TheTransactionBefore", [](const Bytes& q, int) { return ReadReply(q, 999, -1); }, "does not answer the request"},
                    MismatchCase{"TheTransactionAfter", [](const Bytes& q, int) { return ReadReply(q, 999, +1); }, "does not answer the request"},
                    // A stale reply, then the right one in the same segment: the stale one
                    // spoils the exchange (a mismatch, or more than one reply at once).
                    MismatchCase{"AStaleReplyThenTheRightOne",
                                 [](const Bytes& q, int) {
                                     Bytes both = ReadReply(q, 999, -1);
                                     const Bytes right = ReadReply(q, kId);
                                     both.insert(both.end(), right.begin(), right.end());
                                     return both;
                                 },
                                 "reply"}),
    [](const testing::TestParamInfo<MismatchCase>& p) { return p.param.name; });

TEST(CtlMismatch, TheSimulatorsCorruptedTransactionIsNeverAnAnswer)
{
    GatewaySim sim(SimArgs({"--corrupt-every", "1"}));
    const ProgramRun run = Ctl({"--port", sim.Tcp(), "--timeout", "200", "get", "id"});
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("does not answer the request"), std::string::npos) << run.err;
}

// ---- Connections refused, dropped and made again --------------------------------------------

TEST(CtlGatewayPort, ARefusedGatewayIsAPortErrorWithTheReason)
{
    int port = 0;
    {
        RawGateway closed([](const Bytes&, int) { return std::nullopt; });
        port = std::stoi(closed.Url().substr(closed.Url().rfind(':') + 1));
    }
    for (const char* scheme : {"tcp://", "rtu+tcp://"}) {
        const std::string url = scheme + std::string("127.0.0.1:") + std::to_string(port);
        const ProgramRun run = Ctl({"--port", url, "get", "id"});
        EXPECT_EQ(run.exit, 4) << run.err;
        EXPECT_NE(run.err.find(url + ": connection refused"), std::string::npos) << run.err;
    }
}

TEST(CtlGatewayPort, AMalformedGatewayIsAUsageError)
{
    const ProgramRun run = Ctl({"--port", "tcp://::1", "get", "id"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("brackets"), std::string::npos) << run.err;
}

// A port number KV31_PORTS gives to a gateway reaches the gateway, in both modes, for get as
// for scan.
TEST(CtlGatewayPort, ANumberedPortThatNamesAGatewayReachesIt)
{
    GatewaySim sim(SimArgs({}));
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=/nonexistent-kv31-config", "KV31_PORTS=3=" + sim.Tcp() + ",4=" + sim.RtuTcp()};
    for (const char* port : {"3", "4"}) {
        const ProgramRun run = RunProgram(KV31CTL_PATH, {"--port", port, "get", "id"}, env);
        EXPECT_EQ(run.exit, 0) << port << ": " << run.err;
        EXPECT_EQ(run.out, "14972\n") << port;
    }
    const ProgramRun scan = RunProgram(KV31CTL_PATH, {"--port", "3,4", "--stations", "1-1", "scan"}, env);
    EXPECT_EQ(scan.exit, 0) << scan.err;
    EXPECT_NE(scan.out.find(sim.Tcp() + "  station 1  id 14972"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find(sim.RtuTcp() + "  station 1  id 14972"), std::string::npos) << scan.out;
}

// An address with a scheme the tool does not speak is no device path: a usage error that names
// the schemes it speaks (read in any case), for get as for scan.
// What to try next through a gateway: a timeout names the station and the gateway asked and
// the scan of the stations behind it; a restart after a new station says where the module
// answers now.
TEST(CtlGatewayPort, MessagesNameTheStationAndTheGateway)
{
    GatewaySim sim(SimArgs({"--module", "addr=5"}));
    const std::string url = sim.RtuTcp();
    const ProgramRun silent = Ctl({"--port", url, "--station", "6", "--timeout", "100", "--retries", "0", "get", "id"});
    EXPECT_EQ(silent.exit, 2);
    EXPECT_NE(silent.err.find("no reply (timeout) from station 6 through " + url), std::string::npos) << silent.err;
    EXPECT_NE(silent.err.find("kv31ctl --port " + url + " --stations 1-247 scan"), std::string::npos) << silent.err;

    ASSERT_EQ(Ctl({"--port", url, "--station", "5", "set", "station", "7"}).exit, 0);
    const ProgramRun restart = Ctl({"--port", url, "--station", "5", "restart"});
    EXPECT_EQ(restart.exit, 0) << restart.err;
    EXPECT_NE(restart.err.find("the module now answers at station 7, 9600 baud, 8N1: give --station 7\n"), std::string::npos) << restart.err;
    const ProgramRun moved = Ctl({"--port", url, "--station", "7", "get", "id"});
    EXPECT_EQ(moved.out, "14972\n") << moved.err;
}

TEST(CtlGatewayPort, AnotherSchemeIsAUsageErrorNamingTheSchemesSpoken)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "udp://192.0.2.10:502", "get", "id"},
                                                 std::vector<std::string>{"--port", "UDP://gw", "scan"},
                                                 std::vector<std::string>{"--port", "/dev/null,modbus://gw", "scan"}}) {
        const ProgramRun run = Ctl(args);
        EXPECT_EQ(run.exit, 1) << args[1] << ": " << run.err;
        EXPECT_NE(run.err.find("is not a gateway scheme: a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST[:PORT]"), std::string::npos)
            << run.err;
    }
    GatewaySim sim(SimArgs({}));
    std::string upper = sim.Tcp();
    upper.replace(0, 3, "TCP");
    const ProgramRun run = Ctl({"--port", upper, "get", "id"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "14972\n");
}

TEST(CtlGatewayPort, AConnectionDroppedMidExchangeIsAPortErrorAndTheNextCommandConnectsAgain)
{
    // The first connection is closed on its request; later ones are answered.
    RawGateway gateway([](const Bytes& q, int connection) -> std::optional<Bytes> {
        if (connection == 0)
            return std::nullopt;
        return ReadReply(q, kId);
    });
    const ProgramRun lost = Ctl({"--port", gateway.Url(), "--timeout", "2000", "get", "id"});
    EXPECT_EQ(lost.exit, 4) << lost.err;
    EXPECT_NE(lost.err.find(gateway.Url() + ": the gateway closed the connection"), std::string::npos) << lost.err;
    const ProgramRun again = Ctl({"--port", gateway.Url(), "get", "id"});
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, "14972\n");
}

// ---- scan over gateways ----------------------------------------------------------------------

std::set<std::pair<std::string, int>> Found(const std::string& json, std::string* trouble)
{
    std::set<std::pair<std::string, int>> found;
    const QJsonArray all = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        found.emplace(o["device"].toString().toStdString(), o["station"].toInt());
        if (o["id"].toInt() != kId)
            *trouble += "wrong id at " + o["device"].toString().toStdString() + "; ";
    }
    return found;
}

TEST(CtlGatewayScan, GatewaysInParallelEachStationAfterTheOtherGatewayExceptionsNotFound)
{
    GatewaySim sim(SimArgs({"--module", "addr=2", "--module", "addr=5"}));
    const std::string refused = [] {
        RawGateway closed([](const Bytes&, int) { return std::nullopt; });
        return closed.Url();
    }();
    const ProgramRun run = Ctl({"--port", sim.Tcp() + "," + sim.RtuTcp() + "," + refused, "--stations", "1-6", "--json", "scan"});
    EXPECT_EQ(run.exit, 0) << run.err;
    std::string trouble;
    const auto found = Found(run.out, &trouble);
    // Stations 1, 3, 4 and 6 drew exception 11 on Modbus TCP and silence on RTU over TCP.
    const std::set<std::pair<std::string, int>> expected = {{sim.Tcp(), 2}, {sim.Tcp(), 5}, {sim.RtuTcp(), 2}, {sim.RtuTcp(), 5}};
    EXPECT_EQ(found, expected) << run.out;
    EXPECT_EQ(trouble, "");
    EXPECT_NE(run.err.find(refused + ": connection refused"), std::string::npos) << run.err;
}

TEST(CtlGatewayScan, ASerialPortAndAGatewayInOneList)
{
    SimHarness serial;
    GatewaySim sim(SimArgs({"--module", "addr=5"}));
    // Without --stations: the tool's probe to station 0 on both, the serial one at 9600 8N1 only.
    const ProgramRun run = Ctl({"--port", serial.Link() + "," + sim.RtuTcp(), "--rates", "9600", "--parity", "none", "--stop", "1", "scan"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find(serial.Link() + "  9600 none 1  station 1  id 14972"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(sim.RtuTcp() + "  station 5  id 14972"), std::string::npos) << run.out;
}

// A request asked again after a garbled reply is a retry in --stats, in scan as in get.
TEST(CtlGatewayScan, ARequestAskedAgainAfterAMismatchedReplyIsCountedAsARetry)
{
    // Every second reply carries another transaction: each station's first answer is refused.
    GatewaySim sim(SimArgs({"--module", "addr=2", "--corrupt-every", "2"}));
    const ProgramRun run = Ctl({"--port", sim.Tcp(), "--stations", "2-2", "--stats", "--json", "scan"});
    EXPECT_EQ(run.exit, 0) << run.err;
    const std::size_t line = run.err.find("{\"stats\"");
    ASSERT_NE(line, std::string::npos) << run.err;
    const QJsonObject stats = QJsonDocument::fromJson(QByteArray::fromStdString(run.err.substr(line))).object()["stats"].toArray()[0].toObject();
    EXPECT_GE(stats["mismatched"].toInt(), 1) << run.err;
    EXPECT_EQ(stats["retries"].toInt(), stats["mismatched"].toInt()) << run.err;
    EXPECT_EQ(stats["requests"].toInt(), stats["replies"].toInt() + stats["mismatched"].toInt()) << run.err;
}

TEST(CtlGatewayScan, NothingBehindTheGatewayIsNoModuleFound)
{
    GatewaySim sim(SimArgs({"--module", "addr=9"}));
    const ProgramRun run = Ctl({"--port", sim.Tcp(), "--stations", "1-3", "scan"});
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no module found"), std::string::npos) << run.err;
}

} // namespace
