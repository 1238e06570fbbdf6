// kv31ctl monitor as a user meets it: beside independent masters (mbpoll, a libmodbus client)
// polling the simulator, listening on the simulator's tap with the pieces a USB adapter hands
// over; its JSON lines against what the masters sent and got; a capture saved and decoded again,
// and read by tshark as Modbus RTU; a port it listens to that never receives a byte from it;
// a device server over TCP; captures of a line's faults (--reply-timeout among them); a line
// falling quiet; a slow module's echo; and --verbose on another command.
#include "background.h"
#include "frame_bytes.h"
#include "loopback.h"
#include "pcap.h"
#include "pty_pair.h"
#include "pty_rate.h"
#include "request.h"
#include "rtu.h"
#include "sim_harness.h"
#include "test_paths.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <termios.h>

namespace {

namespace fs = std::filesystem;

class MonitorProgram : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kv31-monitor-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    MonitorProgram() { fs::create_directories(dir); }
    ~MonitorProgram() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> Env() const { return {"KV31_PORTS=", "XDG_CONFIG_HOME=" + (dir / "config").string()}; }
    static QJsonObject Json(const std::string& line)
    {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        return doc.object();
    }
    // Waits until the monitor has its port open (it says so on stderr).
    static bool Listening(Background& run)
    {
        return WaitFor([&] { return run.ErrText().find("listening on") != std::string::npos; });
    }
    static std::string Hex(const Bytes& b) { return GetHEXString(b); }
    // A tap on the simulator's line: its path (empty when it could not be added).
    std::string AddTap(SimHarness& sim) const
    {
        const std::string tap = (dir / "TAP").string();
        bool added = false;
        sim.Replug([&](Server& server) {
            std::string error;
            added = server.AddTap(0, tap, error);
            EXPECT_TRUE(added) << error;
        });
        return added ? tap : std::string();
    }
    // A tap on the simulator's line, opened raw as a listener would (-1 when it could not be).
    int OpenTap(SimHarness& sim, int flags) const
    {
        const std::string tap = AddTap(sim);
        const int fd = !tap.empty() ? ::open(tap.c_str(), flags | O_NOCTTY) : -1;
        if (fd >= 0) {
            termios raw{};
            ::tcgetattr(fd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        return fd;
    }
};

// mbpoll's values: the lines "[ref]: <tab>value".
std::vector<int> MbpollValues(const std::string& out)
{
    std::vector<int> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("[", 0) == 0 && line.find("]:") != std::string::npos)
            values.push_back(std::stoi(line.substr(line.find("]:") + 2)));
    return values;
}

TEST_F(MonitorProgram, BesideIndependentMastersItTellsWhatTheySentAndGotAndItsCaptureReadsTheSame)
{
    // The tap hands the line over as a USB adapter does: 5 bytes at once, or fewer after 8 ms.
    Knobs knobs;
    knobs.chunkBytes = 5;
    knobs.chunkGapMs = 8;
    SimHarness sim(ModuleConfig{}, knobs);
    const std::string tap = AddTap(sim);
    ASSERT_FALSE(tap.empty());
    const std::string capture = (dir / "line.pcap").string();
    Background monitor({"--port", tap, "--json", "--unit", "V", "--count", "7", "--save", capture, "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();

    // mbpoll: a read of both outputs, a write of output1, and a write to station 3, where
    // nothing answers.
    auto mbpoll = [&](std::vector<std::string> args, const std::string& value = {}) {
        args.insert(args.begin(), {"-m", "rtu", "-b", "9600", "-P", "none", "-1", "-o", "0.5"});
        args.push_back(sim.Link());
        if (!value.empty())
            args.push_back(value);
        return RunProgram("/usr/bin/mbpoll", args);
    };
    const ProgramRun read = mbpoll({"-a", "1", "-t", "4", "-r", "421", "-c", "2"});
    ASSERT_EQ(read.exit, 0) << read.out << read.err;
    ASSERT_EQ(MbpollValues(read.out), (std::vector<int>{0, 0}));
    const ProgramRun write = mbpoll({"-a", "1", "-t", "4", "-r", "421"}, "8000");
    ASSERT_EQ(write.exit, 0) << write.out << write.err;
    EXPECT_NE(mbpoll({"-a", "3", "-t", "4", "-r", "421"}, "8000").exit, 0) << "station 3 does not answer";

    // A libmodbus client: input registers, a write of several registers, a read back.
    modbus_t* ctx = modbus_new_rtu(sim.Link().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(ctx, nullptr);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, kWatchdogMs / 1000, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    std::uint16_t raw[2] = {};
    ASSERT_EQ(modbus_read_input_registers(ctx, 0, 2, raw), 2);
    const std::uint16_t limits[2] = {1235, static_cast<std::uint16_t>(-120)};
    ASSERT_EQ(modbus_write_registers(ctx, 0x021C, 2, limits), 2);
    std::uint16_t back[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx, 0x021C, 2, back), 2);
    // The last request: its "no reply" comes when the monitor sees the next one.
    ASSERT_EQ(modbus_read_registers(ctx, kv31::kRegId, 1, back), 1);
    modbus_close(ctx);
    modbus_free(ctx);

    std::vector<std::string> lines;
    for (int i = 0; i < 7; ++i)
        lines.push_back(monitor.Line());
    ASSERT_EQ(monitor.Wait(), 0) << monitor.ErrText();
    struct Expected {
        const char* kind;
        int station;
        Bytes request;
        const char* reply; // hex without CRC; "" for none
        const char* text;
    };
    const Expected expected[] = {
        {"exchange", 1, kv31::RequestFrame(1, {3, 0x01A4, 2, {}}), "01 03 04 00 00 00 00", "read output1, output2 -> output1 = 0.0000V, output2 = 0.0000V"},
        {"exchange", 1, kv31::RequestFrame(1, kv31::WriteSingle(0x01A4, 8000)), "01 06 01 A4 1F 40", "write output1 = 5.0000V -> ok"},
        {"no reply", 3, kv31::RequestFrame(3, kv31::WriteSingle(0x01A4, 8000)), "", "write output1 = 5.0000V -> no reply"},
        {"exchange", 1, kv31::RequestFrame(1, {4, 0, 2, {}}), "", "read raw-input1, raw-input2 -> raw-input1 = "},
        {"exchange", 1, kv31::RequestFrame(1, {0x10, 0x021C, 2, {1235, 0xFF88}}), "01 10 02 1C 00 02", "write out-upper1 = 123.5, out-upper2 = -12 -> ok"},
        {"exchange", 1, kv31::RequestFrame(1, {3, 0x021C, 2, {}}), "01 03 04 04 D3 FF 88", "read out-upper1, out-upper2 -> out-upper1 = 123.5, out-upper2 = -12"},
        {"exchange", 1, kv31::RequestFrame(1, {3, kv31::kRegId, 1, {}}), "01 03 02 3A 7C", "read id -> id = 14972"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const QJsonObject o = Json(lines[i]);
        EXPECT_EQ(o["kind"].toString().toStdString(), expected[i].kind);
        EXPECT_EQ(o["station"].toInt(), expected[i].station);
        EXPECT_EQ(o["request"].toString().toStdString(), Hex(expected[i].request));
        if (*expected[i].reply) {
            EXPECT_EQ(o["reply"].toString().toStdString(), Hex(Rtu(expected[i].reply)));
        }
        EXPECT_NE(o["text"].toString().toStdString().find(expected[i].text), std::string::npos);
    }
    // The values the libmodbus client got are the monitor's.
    const QJsonArray inputs = Json(lines[3])["registers"].toArray();
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(inputs[0].toObject()["value"].toInt(), raw[0]);
    EXPECT_EQ(inputs[1].toObject()["value"].toInt(), raw[1]);
    EXPECT_EQ(Json(lines[5])["registers"].toArray()[1].toObject()["value"].toInt(), 0xFF88);
    EXPECT_GT(Json(lines[0])["reply_ms"].toDouble(), 0.0);

    // The capture decodes to the same lines.
    const ProgramRun again = RunProgram(KV31CTL_PATH, {"--from", capture, "--json", "--unit", "V", "monitor"}, Env());
    ASSERT_EQ(again.exit, 0) << again.err;
    std::string live;
    for (const std::string& line : lines)
        live += line + "\n";
    EXPECT_EQ(again.out, live);

    // tshark reads it as Modbus RTU once User 0 is mbrtu: the same functions and registers.
    ASSERT_TRUE(fs::exists("/usr/bin/tshark")) << "scripts/setup.sh --for test installs tshark";
    const ProgramRun shark = RunProgram("/usr/bin/tshark", {"-o", "uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"", "-r", capture,
                                                            "-T", "fields", "-e", "mbrtu.unit_id", "-e", "modbus.func_code", "-e", "modbus.reference_num"});
    ASSERT_EQ(shark.exit, 0) << shark.err;
    EXPECT_EQ(shark.out, "1\t3\t420\n1\t3\t\n1\t6\t\n1\t6\t\n3\t6\t\n1\t4\t0\n1\t4\t\n1\t16\t540\n1\t16\t540\n1\t3\t540\n1\t3\t\n1\t3\t33\n1\t3\t\n");
}

TEST_F(MonitorProgram, NeverSendsAByteOnThePortItListensToAndEndsWith130OnCtrlC)
{
    PtyPair line;
    Background monitor({"--port", line.Path(), "--stats", "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();
    // A master's request and the module's answer, as the line carries them; noise after.
    line.Write(Cat({kv31::RequestFrame(1, {3, kv31::kRegId, 1, {}}), Rtu("01 03 02 3A 7C")}));
    EXPECT_NE(monitor.Line().find("station 1  read id -> id = 14972"), std::string::npos);
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(), 130);
    const std::string err = monitor.ErrText();
    EXPECT_NE(err.find("monitor interrupted after"), std::string::npos) << err;
    EXPECT_NE(err.find("1 requests, 1 replies"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\n1 +1 +1 +0 +0 +0 +0 +[0-9.]+ +[0-9.]+\n"))) << "station 1's row: " << err;
    // Whatever it had written would be waiting at the far end now that it has ended.
    EXPECT_EQ(line.Read(1, 0), Bytes{}) << "the monitor sent something";
}

TEST_F(MonitorProgram, ListensToADeviceServerOverTcpAndSendsItNothing)
{
    Listener server(1);
    const std::string gateway = "rtu+tcp://127.0.0.1:" + std::to_string(server.Port());
    Background monitor({"--port", gateway, "--count", "1", "monitor"}, Env());
    const int client = server.Accept();
    ASSERT_GE(client, 0);
    Bytes write = kv31::RequestFrame(2, kv31::WriteSingle(kv31::kRegOutputValue, 3200));
    // The echo in a piece of its own, cut in two: a stream has no silence to cut by.
    ASSERT_EQ(::send(client, write.data(), write.size(), 0), static_cast<ssize_t>(write.size()));
    ASSERT_EQ(::send(client, write.data(), 3, 0), 3);
    ASSERT_EQ(::send(client, write.data() + 3, write.size() - 3, 0), static_cast<ssize_t>(write.size() - 3));
    EXPECT_NE(monitor.Line().find("station 2  write output1 = 3200 -> ok"), std::string::npos);
    EXPECT_EQ(monitor.Wait(), 0) << monitor.ErrText();
    char c = 0;
    EXPECT_EQ(::recv(client, &c, 1, 0), 0) << "the monitor closed the connection without a byte";
    ::close(client);
}

TEST_F(MonitorProgram, VerboseOnAnotherCommandTellsEachFrameAfterItsHex)
{
    SimHarness sim;
    const ProgramRun run = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "--verbose", "--unit", "mA", "set", "output2", "10mA"}, Env());
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.err.find("sent:\n01 06 01 A5 1F 40 91 D5\nstation 1: write output2 = 10.0000mA\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("received:\n01 06 01 A5 1F 40 91 D5\nstation 1: ok\n"), std::string::npos) << run.err;
}

TEST_F(MonitorProgram, WhatIsWrittenToTheTapNeverReachesTheLine)
{
    SimHarness sim;
    const int fd = OpenTap(sim, O_RDWR);
    ASSERT_GE(fd, 0);
    const Bytes request = kv31::RequestFrame(1, kv31::WriteSingle(kv31::kRegOutputValue, 1234));
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // A master's read on the line: the simulator reads the tap's input and drops it meanwhile.
    modbus_t* ctx = modbus_new_rtu(sim.Link().c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, kWatchdogMs / 1000, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(ctx, kv31::kRegOutputValue, 1, &value), 1);
    EXPECT_EQ(value, 0) << "the write on the tap did not act";
    // The tap showed the master's read and the reply, and nothing of its own write.
    const Bytes read = kv31::RequestFrame(1, {3, kv31::kRegOutputValue, 1, {}});
    Bytes seen;
    pollfd p{fd, POLLIN, 0};
    while (seen.size() < read.size() + 7 && ::poll(&p, 1, kWatchdogMs) > 0) {
        std::uint8_t buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.insert(seen.end(), buf, buf + n);
    }
    EXPECT_EQ(Hex(Bytes(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(seen.size(), read.size())))), Hex(read));
    EXPECT_EQ(seen.size(), read.size() + 7);
    modbus_close(ctx);
    modbus_free(ctx);
    ::close(fd);
    std::size_t rx = 0;
    for (std::size_t at = 0; (at = sim.LogText().find(" RX: ", at)) != std::string::npos; ++at)
        ++rx;
    EXPECT_EQ(rx, 1u) << sim.LogText();
}

// A master asking again the moment it has its reply (faster than a real line, as a pseudo-
// terminal has no pace): the tap keeps up with the line instead of falling behind it by a
// request's time with every exchange. Judged against the run's own length, not a clock bound.
TEST_F(MonitorProgram, TheTapKeepsUpWithAMasterThatAsksBackToBack)
{
    SimHarness sim;
    const int fd = OpenTap(sim, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    modbus_t* ctx = modbus_new_rtu(sim.Link().c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, kWatchdogMs / 1000, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    constexpr int kExchanges = 100;
    constexpr std::size_t kBytes = kExchanges * (8 + 7); // a read of one register and its reply
    std::size_t seen = 0;
    auto drain = [&] {
        std::uint8_t buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            seen += static_cast<std::size_t>(n);
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        std::uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(ctx, kv31::kRegId, 1, &value), 1);
        drain();
    }
    const auto masterDone = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return seen >= kBytes;
    })) << seen << " of " << kBytes << " bytes came through the tap";
    const auto tapDone = std::chrono::steady_clock::now();
    EXPECT_EQ(seen, kBytes);
    EXPECT_LT(tapDone - masterDone, (masterDone - start) / 4) << "the tap fell behind the line";
    modbus_close(ctx);
    modbus_free(ctx);
    ::close(fd);
}

// A capture: a read of station 1 and its reply, three bytes of noise, then a read that is cut
// off by the end of the capture.
void WriteCapture(const std::string& path)
{
    const Bytes reply = Rtu("01 03 02 3A 7C");
    const Bytes read = kv31::RequestFrame(1, {3, kv31::kRegId, 1, {}});
    monitor::PcapWriter capture;
    std::string error;
    ASSERT_TRUE(capture.Open(path, error)) << error;
    const monitor::TimeUs t = 1'800'000'000'000'000;
    ASSERT_TRUE(capture.Write(read, t));
    ASSERT_TRUE(capture.Write(reply, t + 10'000));
    ASSERT_TRUE(capture.Write({0xFF, 0x00, 0xFF}, t + 20'000));
    ASSERT_TRUE(capture.Write(read, t + 30'000));
    ASSERT_TRUE(capture.Close());
}

TEST_F(MonitorProgram, WithCountItsSummaryAndCaptureHoldWhatItPrintedAndNoMore)
{
    const std::string capture = (dir / "in.pcap").string(), saved = (dir / "saved.pcap").string();
    WriteCapture(capture);
    // The noise is reported once the read behind it is cut: that read is the third line's, not
    // the second's.
    const ProgramRun run = RunProgram(KV31CTL_PATH, {"--from", capture, "--count", "2", "--save", saved, "monitor"}, Env());
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    EXPECT_NE(run.err.find("1 requests, 1 replies, 0 without reply, 0 CRC errors, 3 noise bytes"), std::string::npos) << run.err;
    const ProgramRun again = RunProgram(KV31CTL_PATH, {"--from", saved, "monitor"}, Env());
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, run.out);
}

// Captures of a line's faults, each decoded as it happened: the lines printed and the summary.
TEST_F(MonitorProgram, CapturesOfALinesFaultsDecodeAsTheyHappened)
{
    const Bytes write = Rtu("01 06 01 A4 04 D2"), readId = Rtu("01 03 00 21 00 01"), idReply = Rtu("01 03 02 3A 7C");
    Bytes badReply = idReply;
    badReply.back() ^= 0x5A;
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, int>> frames; // and their milliseconds
        std::vector<std::string> args;
        std::vector<std::string> lines; // found in the lines printed, one each
        const char* summary;
    };
    const Case cases[] = {
        {"a slow module's echo", {{write, 0}, {write, 60}}, {}, {"station 1  write output1 = 1234 -> ok  (60.0 ms)"},
         "1 requests, 1 replies, 0 without reply"},
        {"the same under a shorter reply timeout", {{write, 0}, {write, 60}}, {"--reply-timeout", "50"},
         {"write output1 = 1234 -> no reply", "write output1 = 1234 -> no reply"}, "2 requests, 0 replies, 2 without reply"},
        {"a broadcast", {{Rtu("00 06 01 A4 04 D2"), 0}, {readId, 100}, {idReply, 110}}, {},
         {"station 0  write output1 = 1234 -> broadcast, no reply expected", "read id -> id = 14972"}, "2 requests, 1 replies, 0 without reply"},
        {"a read of 20 coils", {{Rtu("07 01 00 00 00 14"), 0}, {Rtu("07 01 03 CD 6B 05"), 10}}, {}, {"station 7  read coils"},
         "1 requests, 1 replies, 0 without reply"},
        {"a reply with a bad CRC, a byte 200 ms later", {{readId, 0}, {badReply, 10}, {{0xFF}, 210}}, {},
         {"read id -> reply with a bad CRC", "noise, 1 bytes: FF"}, "1 requests, 0 replies, 0 without reply, 1 CRC errors, 1 noise bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string capture = (dir / "faults.pcap").string();
        {
            monitor::PcapWriter writer;
            std::string error;
            ASSERT_TRUE(writer.Open(capture, error)) << error;
            for (const auto& [frame, ms] : c.frames)
                ASSERT_TRUE(writer.Write(frame, 1'800'000'000'000'000 + ms * monitor::TimeUs{1000}));
            ASSERT_TRUE(writer.Close());
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--from", capture, "monitor"});
        const ProgramRun run = RunProgram(KV31CTL_PATH, args, Env());
        ASSERT_EQ(run.exit, 0) << run.err;
        std::istringstream out(run.out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
        EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
    }
}

// A line that falls quiet: what it carried last is told without waiting for another byte.
TEST_F(MonitorProgram, WhatALineCarriedBeforeFallingQuietIsToldWithoutMoreBytes)
{
    PtyPair line;
    Background monitor({"--port", line.Path(), "--reply-timeout", "300", "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();
    Bytes reply = Rtu("01 03 02 3A 7C");
    reply.back() ^= 0x5A;
    const Bytes request = kv31::RequestFrame(1, {3, kv31::kRegId, 1, {}});
    line.Write(Cat({request, reply}));
    EXPECT_NE(monitor.Line().find("station 1  read id -> reply with a bad CRC: " + Hex(reply)), std::string::npos);
    line.Write({0xFF, 0x00, 0x13});
    EXPECT_NE(monitor.Line().find("noise, 3 bytes: FF 00 13"), std::string::npos);
    // A request whose reply timeout passes.
    line.Write(request);
    EXPECT_NE(monitor.Line().find("station 1  read id -> no reply"), std::string::npos);
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(), 130);
    EXPECT_NE(monitor.ErrText().find("2 requests, 0 replies, 1 without reply, 1 CRC errors, 3 noise bytes"), std::string::npos) << monitor.ErrText();
}

// A module that answers a write after 60 ms: its echo is its reply, as the master took it.
TEST_F(MonitorProgram, ASlowModulesEchoIsItsReply)
{
    Knobs knobs;
    knobs.replyDelayMs = 60;
    SimHarness sim(ModuleConfig{}, knobs);
    const std::string tap = AddTap(sim);
    ASSERT_FALSE(tap.empty());
    Background monitor({"--port", tap, "--count", "1", "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();
    const ProgramRun set = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "set", "output1", "1234"}, Env());
    ASSERT_EQ(set.exit, 0) << set.err;
    const std::string shown = monitor.Line();
    EXPECT_NE(shown.find("station 1  write output1 = 1234 -> ok"), std::string::npos) << shown;
    EXPECT_EQ(monitor.Wait(), 0) << monitor.ErrText();
}

// A line at 56000, a rate its port is set to by its number: the monitor listens at it, its
// port runs at it, and it tells what a master asked and the module answered there.
TEST_F(MonitorProgram, WatchesALineAt56000)
{
    ModuleConfig at56000;
    at56000.baudCode = 9;
    SimHarness sim(at56000);
    const std::string tap = AddTap(sim);
    ASSERT_FALSE(tap.empty());
    Background monitor({"--port", tap, "--baud", "56000", "--count", "1", "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();
    const ProgramRun get = RunProgram(KV31CTL_PATH, {"--port", sim.Link(), "--baud", "56000", "get", "id"}, Env());
    ASSERT_EQ(get.exit, 0) << get.err;
    EXPECT_EQ(get.out, "14972\n");
    const std::string shown = monitor.Line();
    EXPECT_NE(shown.find("station 1  read id -> id = 14972"), std::string::npos) << shown;
    EXPECT_EQ(monitor.Wait(), 0) << monitor.ErrText();
    const int fd = ::open(tap.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PtyRateOf(fd), 56000) << "the monitor's port ran at the line's rate";
    ::close(fd);
}

TEST_F(MonitorProgram, RefusesToSaveOverTheCaptureItReads)
{
    const std::string capture = (dir / "in.pcap").string();
    WriteCapture(capture);
    const auto size = fs::file_size(capture);
    fs::create_symlink(capture, dir / "same.pcap");
    for (const std::string& save : {capture, (dir / "same.pcap").string()}) {
        const ProgramRun run = RunProgram(KV31CTL_PATH, {"--from", capture, "--save", save, "monitor"}, Env());
        EXPECT_EQ(run.exit, 1) << save;
        EXPECT_NE(run.err.find("would overwrite the capture"), std::string::npos) << run.err;
        EXPECT_EQ(fs::file_size(capture), size);
    }
}

// A service manager stops the monitor with SIGTERM: it still closes with its summary, and its
// status is 128 plus the signal, as for the rest of kv31ctl and the window.
TEST_F(MonitorProgram, EndsWith143OnSigterm)
{
    PtyPair line;
    Background monitor({"--port", line.Path(), "monitor"}, Env());
    ASSERT_TRUE(Listening(monitor)) << monitor.ErrText();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(), 128 + SIGTERM);
    EXPECT_NE(monitor.ErrText().find("monitor interrupted after"), std::string::npos) << monitor.ErrText();
}

} // namespace
