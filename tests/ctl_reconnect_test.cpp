// kv31ctl watch and monitor when their port goes away and comes back: a simulator whose
// pseudo-terminal (or tap) disappears and returns at the same path, a gateway that stops and
// listens again on the same TCP port. The gap shows in the output, the lock is released while
// the port is away and taken again, and --no-reconnect ends at the loss as before. Beside
// them the session's own Lost and Reopen, on which a caller that stays up builds. The module
// before the loss has ID 111 and the one after it 222, so every value tells which side of the
// gap it comes from.
#include "background.h"
#include "port_lock.h"
#include "run_program.h"
#include "session.h"
#include "sim_listeners.h"
#include "sim_process.h"
#include "test_paths.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

enum class Via { Pty, ModbusTcp, RtuOverTcp };
// How the run ends: at --count once the port is back, or by SIGTERM while the port is away or
// once it is back (without --count).
enum class End { Count, SignalWhileLost, SignalWhenBack };

int Occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

QJsonObject JsonLine(const std::string& line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return doc.object();
}

class Reconnect : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kv31-reconnect-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()));
    std::string link = (dir / "COM1").string();
    std::string log = (dir / "sim.log").string();
    Reconnect() { fs::create_directories(dir); }
    ~Reconnect() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> Env() const { return {"KV31_PORTS=", "XDG_CONFIG_HOME=" + (dir / "config").string()}; }
    std::string LogText() const
    {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The lock file of the device the link leads to now (empty without a lock directory).
    std::string LockFileOfLink() const
    {
        const std::string lockDir = DefaultLockDirectory();
        return lockDir.empty() ? std::string() : lockDir + "/" + LockFileName(ResolveDevicePath(link));
    }
    static int& Counter()
    {
        static int n = 0;
        return n;
    }

    // The module before the gap. With dropSecond its second reply is never sent, so a reader
    // waits in its second reading (as long as its timeout) until the test takes the port away.
    void StartFirst(bool dropSecond)
    {
        std::vector<std::string> knobs = {"--log", log};
        if (dropSecond)
            knobs.insert(knobs.end(), {"--drop-every", "2"});
        if (via == Via::Pty) {
            std::vector<std::string> args = {"--pty", link + ",id=111"};
            args.insert(args.end(), knobs.begin(), knobs.end());
            m_pty = std::make_unique<SimProcess>(args);
            ASSERT_TRUE(WaitFor([&] { return fs::exists(link); })) << "the simulator made no link";
            return;
        }
        std::vector<std::string> args = {Listener(), "127.0.0.1:0", "--module", "id=111"};
        args.insert(args.end(), knobs.begin(), knobs.end());
        m_gateway = std::make_unique<SimListeners>(args);
        m_tcpPort = via == Via::ModbusTcp ? m_gateway->TcpPort() : m_gateway->RtuTcpPort();
        ASSERT_NE(m_tcpPort, 0) << "no listener announced";
    }
    void StopSim()
    {
        if (m_pty) {
            m_pty->Signal(SIGTERM);
            m_pty->Wait();
        }
        if (m_gateway)
            m_gateway->Stop();
    }
    // The module after the gap, at the same path or TCP port.
    void StartSecond()
    {
        if (via == Via::Pty) {
            m_pty = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", link + ",id=222"});
            return;
        }
        m_gateway = std::make_unique<SimListeners>(
            std::vector<std::string>{Listener(), "127.0.0.1:" + std::to_string(m_tcpPort), "--module", "id=222"});
        ASSERT_FALSE(m_gateway->announced.empty()) << "the gateway did not listen again on port " << m_tcpPort;
    }
    std::string Port() const
    {
        switch (via) {
        case Via::Pty: return link;
        case Via::ModbusTcp: return "tcp://127.0.0.1:" + std::to_string(m_tcpPort);
        case Via::RtuOverTcp: return "rtu+tcp://127.0.0.1:" + std::to_string(m_tcpPort);
        }
        return {};
    }

    Via via = Via::Pty;

private:
    std::string Listener() const { return via == Via::ModbusTcp ? "--tcp" : "--rtu-tcp"; }

    std::unique_ptr<SimProcess> m_pty;
    std::unique_ptr<SimListeners> m_gateway;
    int m_tcpPort = 0;
};

// ---- watch ----------------------------------------------------------------------------------

struct WatchCase {
    const char* name;
    Via via;
    bool json;
    bool reconnect; // false: --no-reconnect
    End end;        // with reconnect only
};

class WatchReconnect : public Reconnect, public testing::WithParamInterface<WatchCase> {
protected:
    WatchReconnect() { via = GetParam().via; }
    // The ID a line of watch's output carries: 111 or 222, 0 for a gap (an empty field, null),
    // -1 for anything else.
    int IdOf(const std::string& line) const
    {
        if (GetParam().json) {
            const QJsonObject o = JsonLine(line);
            if (!o.contains("id") || !o.contains("time"))
                return -1;
            return o["id"].isNull() ? 0 : o["id"].toInt(-1);
        }
        const std::string field = line.substr(line.rfind(',') + 1);
        return field.empty() ? 0 : field == "111" ? 111 : field == "222" ? 222 : -1;
    }
};

TEST_P(WatchReconnect, ShowsTheGapAndCarriesOnWhenThePortComesBack)
{
    const WatchCase& c = GetParam();
    StartFirst(true);
    if (HasFatalFailure())
        return;
    std::vector<std::string> args = {"--port", Port(), "--timeout", "600000", "--retries", "0", "--interval", "20"};
    if (c.end == End::Count)
        args.insert(args.end(), {"--count", "3"});
    if (c.json)
        args.push_back("--json");
    if (!c.reconnect)
        args.push_back("--no-reconnect");
    args.insert(args.end(), {"watch", "id"});
    Background watch(args, Env());
    if (!c.json) {
        ASSERT_EQ(watch.Line(), "time,time_ms,id") << watch.ErrText();
    }
    ASSERT_EQ(IdOf(watch.Line()), 111) << watch.ErrText();
    ASSERT_TRUE(WaitFor([&] { return Occurrences(LogText(), " RX: ") >= 2; })) << "the second reading never went out";
    const std::string oldLock = c.via == Via::Pty ? LockFileOfLink() : std::string();
    if (!oldLock.empty()) {
        ASSERT_TRUE(fs::exists(oldLock)) << "watch holds " << oldLock;
    }
    StopSim();

    if (!c.reconnect) {
        EXPECT_EQ(watch.Line(), "") << "no line after the loss";
        EXPECT_EQ(watch.Wait(), 4) << watch.ErrText();
        EXPECT_NE(watch.ErrText().find(c.via == Via::Pty ? "the device went away" : "closed the connection"), std::string::npos)
            << watch.ErrText();
        EXPECT_EQ(Occurrences(watch.ErrText(), "waiting for it to come back"), 0) << watch.ErrText();
        return;
    }

    // The reading the loss cut short is a gap; stderr says so once, and the port's lock is
    // released while it is away.
    ASSERT_EQ(IdOf(watch.Line()), 0) << watch.ErrText();
    EXPECT_NE(watch.ErrText().find("kv31ctl: " + Port() + ": lost"), std::string::npos) << watch.ErrText();
    EXPECT_NE(watch.ErrText().find("; waiting for it to come back\n"), std::string::npos) << watch.ErrText();
    if (!oldLock.empty()) {
        EXPECT_FALSE(fs::exists(oldLock)) << "the lock of the lost port is released";
    }

    if (c.end == End::SignalWhileLost) {
        watch.Signal(SIGTERM);
        EXPECT_EQ(watch.Wait(), 0) << "watch's own end, after its good reading; " << watch.ErrText();
        EXPECT_EQ(watch.ErrText().find(": back"), std::string::npos) << watch.ErrText();
        return;
    }

    StartSecond();
    if (HasFatalFailure())
        return;
    // Gap lines until the port is back, then the new module's readings up to --count: gap
    // lines are not counted.
    std::string line = watch.Line();
    int gaps = 1;
    for (; IdOf(line) == 0; line = watch.Line())
        ++gaps;
    EXPECT_EQ(IdOf(line), 222) << line;
    if (c.end == End::SignalWhenBack) {
        // Running on the port that came back: its lock is taken again.
        if (!oldLock.empty()) {
            EXPECT_TRUE(fs::exists(LockFileOfLink())) << LockFileOfLink();
        }
        // Its own end: 143 when the signal cut a reading short, 0 between readings.
        watch.Signal(SIGTERM);
        const int exit = watch.Wait();
        EXPECT_TRUE(exit == 0 || exit == 128 + SIGTERM) << exit << ": " << watch.ErrText();
        return;
    }
    EXPECT_EQ(IdOf(watch.Line()), 222);
    EXPECT_EQ(watch.Line(), "") << "the end at --count";
    EXPECT_EQ(watch.Wait(), 0) << watch.ErrText();
    const std::string err = watch.ErrText();
    EXPECT_EQ(Occurrences(err, "waiting for it to come back"), 1) << err;
    EXPECT_EQ(Occurrences(err, "kv31ctl: " + Port() + ": back\n"), 1) << err;
    EXPECT_EQ(Occurrences(err, "kv31ctl: "), 2) << "nothing but lost and back: " << err;
    EXPECT_LT(err.find(": lost"), err.find(": back")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchReconnect,
    testing::Values(WatchCase{"PtyCsv", Via::Pty, false, true, End::Count}, WatchCase{"PtyJson", Via::Pty, true, true, End::Count},
                    WatchCase{"ModbusTcpCsv", Via::ModbusTcp, false, true, End::Count},
                    WatchCase{"RtuOverTcpJson", Via::RtuOverTcp, true, true, End::Count},
                    WatchCase{"PtySignalWhileLost", Via::Pty, false, true, End::SignalWhileLost},
                    WatchCase{"PtySignalWhenBack", Via::Pty, true, true, End::SignalWhenBack},
                    WatchCase{"PtyNoReconnect", Via::Pty, false, false, End::Count},
                    WatchCase{"ModbusTcpNoReconnect", Via::ModbusTcp, true, false, End::Count}),
    [](const testing::TestParamInfo<WatchCase>& p) { return std::string(p.param.name); });

// ---- A session that carries on: what a caller that stays up (a server) builds on -----------

class SessionReconnect : public Reconnect, public testing::WithParamInterface<Via> {
protected:
    SessionReconnect() { via = GetParam(); }
};

TEST_P(SessionReconnect, IsLostOnceThePortWentAndReopenBringsItBackQuietly)
{
    StartFirst(false);
    if (HasFatalFailure())
        return;
    std::atomic<bool> interrupted{false};
    std::ostringstream err;
    ctl::SessionSettings settings;
    settings.port = Port();
    settings.exchange.retries = 0;
    ctl::Session s(settings, err, interrupted, nullptr);
    s.QuietWhenLost(true);
    ASSERT_EQ(s.Open(), ctl::kOk) << err.str();
    const ctl::Parameter& id = *ctl::FindParameter("id");
    std::uint16_t value = 0;
    ASSERT_EQ(s.Read(id, value), ctl::kOk) << err.str();
    EXPECT_EQ(value, 111);
    EXPECT_FALSE(s.Lost());
    const std::string lock = via == Via::Pty ? LockFileOfLink() : std::string();

    StopSim();
    EXPECT_EQ(s.Read(id, value), ctl::kPortError);
    EXPECT_TRUE(s.Lost()) << s.Last().detail;
    if (!lock.empty()) {
        EXPECT_FALSE(fs::exists(lock)) << "closed at the loss, its lock released";
    }
    // While the port is away a reopen fails and the session stays lost, reads too.
    EXPECT_EQ(s.Reopen(), ctl::kPortError);
    EXPECT_TRUE(s.Lost());
    EXPECT_EQ(s.Read(id, value), ctl::kPortError);
    EXPECT_TRUE(s.Lost());

    StartSecond();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitFor([&] { return s.Reopen() == ctl::kOk; })) << "the port came back";
    EXPECT_FALSE(s.Lost());
    ASSERT_EQ(s.Read(id, value), ctl::kOk);
    EXPECT_EQ(value, 222);
    if (!lock.empty()) {
        EXPECT_TRUE(fs::exists(LockFileOfLink())) << "the lock taken again";
    }
    EXPECT_EQ(err.str(), "") << "neither the loss nor a failed reopen is said";
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionReconnect, testing::Values(Via::Pty, Via::ModbusTcp, Via::RtuOverTcp),
                         [](const testing::TestParamInfo<Via>& p) {
                             return std::string(p.param == Via::Pty ? "Pty" : p.param == Via::ModbusTcp ? "ModbusTcp" : "RtuOverTcp");
                         });

// ---- monitor --------------------------------------------------------------------------------

class MonitorReconnect : public Reconnect, public testing::WithParamInterface<bool> {
protected:
    std::string tap = (dir / "TAP").string();
    // A simulator with a tap on its line, at the same paths each time.
    std::unique_ptr<SimProcess> StartSim(const std::string& id)
    {
        auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", link + ",id=" + id, "--tap", tap});
        EXPECT_TRUE(WaitFor([&] { return fs::exists(tap) && fs::exists(link); })) << "the simulator made no links";
        return sim;
    }
    // What a master asks on the line: the module's ID.
    std::string MasterReadsId() const
    {
        const ProgramRun run = RunProgram(KV31CTL_PATH, {"--port", link, "get", "id"}, Env());
        EXPECT_EQ(run.exit, 0) << run.err;
        return run.out;
    }
    static int RegisterValue(const QJsonObject& record)
    {
        const QJsonArray registers = record["registers"].toArray();
        return registers.isEmpty() ? -1 : registers[0].toObject()["value"].toInt(-1);
    }
};

TEST_P(MonitorReconnect, NotesTheGapAndDecodesTheLineOnceThePortIsBack)
{
    const bool reconnect = GetParam();
    std::unique_ptr<SimProcess> sim = StartSim("111");
    std::vector<std::string> args = {"--port", tap, "--json", "--count", "2"};
    if (!reconnect)
        args.push_back("--no-reconnect");
    args.push_back("monitor");
    Background monitor(args, Env());
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("listening on") != std::string::npos; })) << monitor.ErrText();
    ASSERT_EQ(MasterReadsId(), "111\n");
    const QJsonObject first = JsonLine(monitor.Line());
    EXPECT_EQ(first["kind"].toString(), "exchange");
    EXPECT_EQ(RegisterValue(first), 111);

    sim->Signal(SIGTERM);
    sim->Wait();
    if (!reconnect) {
        EXPECT_EQ(monitor.Line(), "");
        EXPECT_EQ(monitor.Wait(), 4) << monitor.ErrText();
        EXPECT_NE(monitor.ErrText().find("the device went away"), std::string::npos) << monitor.ErrText();
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("; waiting for it to come back") != std::string::npos; })) << monitor.ErrText();
    sim = StartSim("222");
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("kv31ctl: " + tap + ": back\n") != std::string::npos; })) << monitor.ErrText();
    ASSERT_EQ(MasterReadsId(), "222\n");

    // The gap, dated when the port went, then the new module's exchange; the gap is not one
    // of the --count records.
    const QJsonObject gap = JsonLine(monitor.Line());
    EXPECT_EQ(gap["kind"].toString(), "gap");
    EXPECT_GT(gap["gap_ms"].toDouble(), 0.0);
    EXPECT_GT(gap["time_us"].toDouble(), first["time_us"].toDouble());
    const QJsonObject second = JsonLine(monitor.Line());
    EXPECT_EQ(second["kind"].toString(), "exchange");
    EXPECT_EQ(RegisterValue(second), 222);
    EXPECT_GT(second["time_us"].toDouble(), gap["time_us"].toDouble());
    EXPECT_EQ(monitor.Line(), "");
    EXPECT_EQ(monitor.Wait(), 0) << monitor.ErrText();
    EXPECT_NE(monitor.ErrText().find("2 requests, 2 replies, 0 without reply"), std::string::npos) << monitor.ErrText();
    EXPECT_NE(monitor.ErrText().find("the port was lost 1 time for "), std::string::npos) << monitor.ErrText();
}

// A device server (RTU over TCP) that drops the connection and listens again: the gap comes
// once the connection is made again, and Ctrl-C still ends the monitor as its own end.
TEST_F(Reconnect, MonitorWaitsForADeviceServerThatDroppedTheConnection)
{
    via = Via::RtuOverTcp;
    StartFirst(false);
    if (HasFatalFailure())
        return;
    Background monitor({"--port", Port(), "--json", "monitor"}, Env());
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("listening on") != std::string::npos; })) << monitor.ErrText();
    StopSim();
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("kv31ctl: " + Port() + ": lost (the gateway closed the connection)") != std::string::npos; }))
        << monitor.ErrText();
    StartSecond();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitFor([&] { return monitor.ErrText().find("kv31ctl: " + Port() + ": back\n") != std::string::npos; })) << monitor.ErrText();
    const QJsonObject gap = JsonLine(monitor.Line());
    EXPECT_EQ(gap["kind"].toString(), "gap");
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(), 130) << monitor.ErrText();
    EXPECT_NE(monitor.ErrText().find("the port was lost 1 time for "), std::string::npos) << monitor.ErrText();
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorReconnect, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return std::string(p.param ? "WaitsForThePort" : "NoReconnect"); });

} // namespace
