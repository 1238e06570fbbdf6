// Commissioning many modules: a plan over several simulated lines with a silent module, one
// that refuses a register and one that keeps another value; an interrupted run; readdress of one
// module, of two on one line, and the technician's loop over modules plugged in one after
// another; link statistics and the progress line.
#include "background.h"
#include "progress.h"
#include "run_program.h"
#include "sim_harness.h"
#include "test_paths.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

ModuleConfig At(std::uint8_t station, std::uint16_t id, std::uint16_t baudCode = 5)
{
    ModuleConfig m;
    m.address = station;
    m.id = id;
    m.baudCode = baudCode;
    return m;
}

class Commission : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path()
                 / ("kv31-commission-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    Commission() { fs::create_directories(dir); }
    ~Commission() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> Env() const { return {"KV31_PORTS=", "XDG_CONFIG_HOME=" + (dir / "config").string()}; }
    ProgramRun Ctl(std::vector<std::string> args) { return RunProgram(KV31CTL_PATH, std::move(args), Env()); }
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string Slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static QJsonObject Object(const std::string& line)
    {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        return doc.object();
    }
    // A plan of the targets given as (port, station now, station after), with one profile.
    static std::string Plan(const std::vector<std::tuple<std::string, int, int>>& targets, int attempts = 2, int backoffMs = 100)
    {
        std::string text = R"({"restart": true, "attempts": )" + std::to_string(attempts) + R"(, "backoff_ms": )" + std::to_string(backoffMs)
                         + R"(, "profile": {"output1": "2.5V", "power-on1": 1000, "calibration1": -3, "baud": 19200}, "targets": [)";
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& [port, now, after] = targets[i];
            text += std::string(i ? ", " : "") + R"({"port": ")" + port + R"(", "station": )" + std::to_string(now) + R"(, "set": {"station": )"
                  + std::to_string(after) + "}}";
        }
        return text + "]}";
    }
};

// ---- commission ---------------------------------------------------------------------------

TEST_F(Commission, TwelveModulesOnFourLinesWithASilentARefusingAndADifferentOne)
{
    // Line 2's first module is at another rate than the plan says: it never answers. Line 3's
    // second refuses its power-on value; line 4's third keeps another calibration.
    std::vector<std::unique_ptr<SimHarness>> lines;
    for (int l = 0; l < 4; ++l) {
        std::vector<ModuleConfig> modules;
        for (std::uint8_t s = 1; s <= 3; ++s)
            modules.push_back(At(s, static_cast<std::uint16_t>(100 * (l + 1) + s), l == 1 && s == 1 ? 6 : 5));
        lines.push_back(std::make_unique<SimHarness>(modules));
    }
    lines[2]->Replug([](Server& server) { server.ModuleAt(0, 1)->ForceException(kv31::kRegPowerOnValue, 4); });
    lines[3]->Replug([](Server& server) { server.ModuleAt(0, 2)->ForceKept(kv31::kRegCalibration, 5); });
    std::vector<std::tuple<std::string, int, int>> targets;
    for (int l = 0; l < 4; ++l)
        for (int s = 1; s <= 3; ++s)
            targets.emplace_back(lines[static_cast<std::size_t>(l)]->Link(), s, 10 + s);
    const std::string report = (dir / "report.csv").string();
    const ProgramRun run = Ctl({"--json", "--timeout", "100", "--retries", "0", "--report", report, "commission", File("plan.json", Plan(targets))});
    EXPECT_EQ(run.exit, 2) << "a target that never answered is the worst here\n" << run.err;

    std::map<std::string, QJsonObject> records; // by "line/station"
    for (const std::string& line : Lines(run.out)) {
        const QJsonObject r = Object(line);
        for (int l = 0; l < 4; ++l)
            if (r["port"].toString().toStdString() == lines[static_cast<std::size_t>(l)]->Link())
                records[std::to_string(l + 1) + "/" + std::to_string(r["station"].toInt())] = r;
    }
    ASSERT_EQ(records.size(), 12u) << run.out;
    for (const auto& [key, r] : records) {
        const std::string result = r["result"].toString().toStdString();
        if (key == "2/1") {
            EXPECT_EQ(result, "no reply") << key;
            EXPECT_EQ(r["attempts"].toInt(), 2) << "the plan's attempts, then given up";
            EXPECT_TRUE(r["id"].isNull());
        } else if (key == "3/2") {
            EXPECT_EQ(result, "exception") << key;
            EXPECT_NE(r["error"].toString().indexOf("power-on1"), -1) << r["error"].toString().toStdString();
        } else if (key == "4/3") {
            EXPECT_EQ(result, "differs") << key;
            EXPECT_EQ(r["difference"].toString(), "calibration1: wrote -3, read back 5");
            EXPECT_EQ(r["after"].toObject()["calibration1"].toInt(), 5);
        } else {
            EXPECT_EQ(result, "verified") << key << ": " << r["error"].toString().toStdString();
            EXPECT_EQ(r["before"].toObject()["station"].toInt(), r["station"].toInt()) << key;
            EXPECT_EQ(r["after"].toObject()["station"].toInt(), 10 + r["station"].toInt()) << key;
            EXPECT_EQ(r["after"].toObject()["baud"].toInt(), 19200) << key;
            // A restart gives the output its power-on value: the output is written after it.
            EXPECT_EQ(r["after"].toObject()["output1"].toInt(), 4000) << key;
            EXPECT_EQ(r["id"].toInt(), 100 * (key[0] - '0') + r["station"].toInt()) << key;
        }
    }
    // The lines run side by side, whatever another line meets: lines 3 and 4 start before line
    // 2, held up by its silent module, has ended. One line after another, they would start only
    // once line 2's last target had ended; the margin is the whole of line 2's work, which a
    // loaded machine stretches as much as it delays a line's start.
    const auto ends = [&](const std::string& key) { return records[key]["start_ms"].toDouble() + records[key]["duration_ms"].toDouble(); };
    const QJsonObject& silent = records["2/1"];
    const double silentEnds = ends("2/1");
    for (int l : {3, 4})
        EXPECT_LT(records[std::to_string(l) + "/1"]["start_ms"].toDouble(), ends("2/3")) << "line " << l;
    // The silent module holds up only its own line, by its attempts: it is asked once an
    // attempt, each attempt waits out its timeout, the pause comes between them, and the next
    // target on its line follows it.
    const std::string line2 = lines[1]->LogText();
    std::size_t asked = 0;
    for (std::size_t at = 0; (at = line2.find("RX: 01 ", at)) != std::string::npos; ++at)
        ++asked;
    EXPECT_EQ(asked, 2u) << line2;
    EXPECT_GE(silent["duration_ms"].toDouble(), 2 * 100 + 100) << "two timeouts and one pause";
    EXPECT_GE(records["2/2"]["start_ms"].toDouble(), silentEnds);
    EXPECT_EQ(records["2/2"]["result"].toString(), "verified");

    const std::vector<std::string> csv = Lines(Slurp(report));
    ASSERT_EQ(csv.size(), 13u);
    EXPECT_EQ(csv[0], "target,port,station,station_after,id,result,before,after,difference,error,attempts,start_ms,duration_ms");
    int differs = 0;
    for (const std::string& row : csv)
        differs += row.find(",differs,") != std::string::npos && row.find("\"calibration1: wrote -3, read back 5\"") != std::string::npos;
    EXPECT_EQ(differs, 1);
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line when stderr is no terminal";
}

TEST_F(Commission, AnInterruptedRunKeepsTheFinishedRecordsAndSaysWhereItStopped)
{
    // The second module is at another rate: the run is in its pauses when Ctrl-C comes.
    SimHarness line({At(1, 201), At(2, 202, 6), At(3, 203)});
    const std::string report = (dir / "report.csv").string();
    const std::string plan = File("plan.json", Plan({{line.Link(), 1, 11}, {line.Link(), 2, 12}, {line.Link(), 3, 13}}, 9, 2000));
    Background run({"--json", "--timeout", "100", "--retries", "0", "--report", report, "commission", plan}, Env());
    const QJsonObject first = Object(run.Line());
    EXPECT_EQ(first["result"].toString(), "verified");
    // Nothing is sent to station 2 before its turn: its first request means the run is trying
    // to reach it.
    ASSERT_TRUE(WaitFor([&] { return line.LogText().find("RX: 02 ") != std::string::npos; })) << line.LogText();
    run.Signal(SIGINT);
    const QJsonObject second = Object(run.Line());
    EXPECT_EQ(run.Wait(), 130);
    EXPECT_EQ(second["result"].toString(), "interrupted");
    EXPECT_EQ(second["error"].toString(), "interrupted while reaching it");
    EXPECT_EQ(run.Line(1000), "") << "the third target never started";
    const std::vector<std::string> csv = Lines(Slurp(report));
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_NE(csv[1].find(",verified,"), std::string::npos) << csv[1];
    EXPECT_NE(csv[2].find(",interrupted,"), std::string::npos) << csv[2];
}

struct BadPlan {
    const char* name;
    std::string text; // {port} stands for the line, {device} for the device it leads to
    const char* says;
};

class CommissionRefuses : public Commission, public testing::WithParamInterface<BadPlan> {};

TEST_P(CommissionRefuses, WithExitOneAndNothingOnAnyLine)
{
    SimHarness line({At(1, 301), At(2, 302)});
    std::string text = GetParam().text;
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, line.Link());
    for (std::size_t at; (at = text.find("{device}")) != std::string::npos;)
        text.replace(at, 8, fs::canonical(line.Link()).string());
    const std::string ext = text.front() == '{' ? ".json" : ".ini";
    const ProgramRun run = Ctl({"commission", File(std::string("plan") + ext, text)});
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_EQ(line.LogText().find("RX:"), std::string::npos) << "nothing may be sent";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommissionRefuses,
    testing::Values(
        BadPlan{"UnknownName", R"({"profile": {"output9": 1}, "targets": [{"port": "{port}"}]})", "plan.json:1: unknown name \"output9\""},
        BadPlan{"OutOfRange", "[profile]\noutput1 = 5V\n\n[a]\nport = {port}\nset.calibration1 = 300\n", "calibration1: 300 is outside"},
        // The second target's station is where the first would move to before its turn.
        BadPlan{"StationTakenBeforeItsTurn",
                R"({"restart": true, "targets": [{"port": "{port}", "station": 1, "set": {"station": 2}}, {"port": "{port}", "station": 2, "set": {"station": 3}}]})",
                "answers until its turn"},
        BadPlan{"UnknownTargetKey", "[a]\nport = {port}\nstation = 1\nstaton = 2\n", "unknown target key \"staton\""},
        BadPlan{"StopOnePointFiveInTheProfile", "[profile]\nstop = 1.5\n\n[a]\nport = {port}\n", "the PC cannot use 1.5 stop bits"},
        BadPlan{"StopOnePointFiveWhereATargetAnswers", "[a]\nport = {port}\nstop = 1.5\n", "the PC cannot use 1.5 stop bits"},
        // A gateway's serial side keeps its own settings: the module would be lost after the
        // restart. The target on the line comes first, and is not touched either.
        BadPlan{"AModbusTcpGatewayGivenANewRate",
                "[plan]\nrestart = yes\n\n[a]\nport = {port}\n\n[b]\nport = tcp://127.0.0.1:1502\nset.baud = 19200\n", "is a gateway"},
        BadPlan{"AnRtuOverTcpGatewayGivenNewParity",
                "[plan]\nrestart = yes\n\n[a]\nport = {port}\n\n[b]\nport = rtu+tcp://127.0.0.1:4001\nset.parity = even\n", "is a gateway"},
        // One line under two names: the link and the device it leads to.
        BadPlan{"TwoTargetsAtOneStation", "[a]\nport = {port}\nstation = 1\n\n[b]\nport = {device}\nstation = 1\n", "both answer at station 1"},
        BadPlan{"TwoTargetsMovingToOneStation",
                "[plan]\nrestart = yes\n\n[a]\nport = {port}\nstation = 1\nset.station = 7\n\n[b]\nport = {port}\nstation = 2\nset.station = 7\n",
                "would both answer at station 7"},
        BadPlan{"TheProfileGivenTwice", "[plan]\nprofile = profile.ini\n\n[profile]\noutput1 = 5V\n\n[a]\nport = {port}\n",
                "the profile is given twice"},
        // Section headings that look like the start of a JSON array are read as INI.
        BadPlan{"ASectionNamedByADigit", "[1]\nport = {port}\nbogus = 1\n", "plan.ini:3: unknown target key \"bogus\""},
        BadPlan{"ASectionNamedByANumberAndWords", "[12 (cabinet)]\nport = {port}\nbogus = 1\n", "unknown target key \"bogus\""},
        BadPlan{"ASectionNamedByANegativeNumber", "[-3]\nport = {port}\nbogus = 1\n", "unknown target key \"bogus\""},
        BadPlan{"AnIniFaultSaysHowTheFileWasRead", "[1]\nport {port}\n", "expected NAME = VALUE (read as an INI plan: a JSON plan begins with {)"},
        BadPlan{"AJsonFaultSaysJson", "{\"targets\": [}\n", "not valid JSON"},
        BadPlan{"TwoTargetsOfOneName", "[a]\nport = {port}\nstation = 1\n\n[a]\nport = {port}\nstation = 2\n",
                "plan.ini:5: the target name \"a\" is given twice (also on line 1)"},
        BadPlan{"TwoJsonTargetsOfOneName", R"({"targets": [{"port": "{port}", "name": "x"},
{"port": "{port}", "station": 2, "name": "x"}]})", "the target name \"x\" is given twice"},
        BadPlan{"ANameWithALineBreak", R"({"targets": [{"port": "{port}", "name": "cabinet 1\nslot 2"}]})", "holds a control character"},
        BadPlan{"ANameThatIsNotUtf8", "[cabinet \xff]\nport = {port}\n", "the target name is not valid UTF-8"}),
    [](const testing::TestParamInfo<BadPlan>& p) { return std::string(p.param.name); });

// The report is opened and its header written before anything is sent: a report that cannot
// be written stops the run with the modules untouched.
TEST_F(Commission, AReportThatCannotBeWrittenStopsTheRunBeforeAnythingIsSent)
{
    SimHarness line(At(1, 701));
    const ProgramRun run = Ctl({"--report", "/dev/full", "commission", File("plan.ini", "[a]\nport = " + line.Link() + "\nset.output1 = 5V\n")});
    EXPECT_EQ(run.exit, 6) << run.err;
    EXPECT_NE(run.err.find("/dev/full cannot be written; nothing was sent"), std::string::npos) << run.err;
    EXPECT_EQ(line.LogText().find("RX:"), std::string::npos) << "nothing may be sent";
}

// A cell a spreadsheet would run as a formula is written as text; an existing report is
// replaced, not appended to.
TEST_F(Commission, TheReportReplacesAnOldOneAndNeutralisesFormulaCells)
{
    SimHarness line({At(1, 801), At(2, 802), At(3, 803), At(4, 804)});
    const std::string report = File("report.csv", "an old report\n");
    const std::string plan = "[=SUM(A1:A9)]\nport = " + line.Link() + "\nstation = 1\n\n[+1 cabinet]\nport = " + line.Link()
                           + "\nstation = 2\n\n[-x]\nport = " + line.Link() + "\nstation = 3\n\n[@cmd]\nport = " + line.Link() + "\nstation = 4\n";
    const ProgramRun run = Ctl({"--report", report, "commission", File("plan.ini", plan)});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<std::string> csv = Lines(Slurp(report));
    ASSERT_EQ(csv.size(), 5u) << Slurp(report);
    EXPECT_EQ(csv[0].rfind("target,port,", 0), 0u) << "the old report is gone";
    const std::vector<std::string> cells = {"'=SUM(A1:A9)", "'+1 cabinet", "'-x", "'@cmd"};
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(csv[i + 1].rfind(cells[i] + ",", 0), 0u) << csv[i + 1];
    // The text records keep the names as written.
    EXPECT_NE(run.out.find("=SUM(A1:A9): verified"), std::string::npos) << run.out;
}

// ---- readdress ----------------------------------------------------------------------------

TEST_F(Commission, ReaddressGivesTheOneModuleItsStationAndRate)
{
    SimHarness line(At(9, 401));
    const ProgramRun run = Ctl({"--port", line.Link(), "readdress", "--to", "7", "--baud", "38400"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "station 7: id 401\n");
    const ProgramRun check = Ctl({"--port", line.Link(), "--baud", "38400", "--station", "7", "get", "id"});
    EXPECT_EQ(check.out, "401\n");
}

TEST_F(Commission, ReaddressWithTwoModulesOnTheLineWritesNothing)
{
    SimHarness line({At(1, 501), At(1, 502)});
    const ProgramRun run = Ctl({"--port", line.Link(), "readdress", "--to", "7"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("connect one module only; nothing was written"), std::string::npos) << run.err;
    const std::string log = line.LogText();
    EXPECT_EQ(log.find("RX:"), log.rfind("RX:")) << "only the probe was sent:\n" << log;
}

TEST_F(Commission, ReaddressThenWaitTakesModulesOneAfterAnother)
{
    SimHarness line(At(1, 601));
    Background run({"--port", line.Link(), "--timeout", "100", "readdress", "--to", "5", "--then-wait"}, Env());
    EXPECT_EQ(run.Line(), "station 5: id 601");
    line.Replug([](Server& server) {
        server.Unplug(0);
        server.AddModule(0, At(1, 602));
    });
    EXPECT_EQ(run.Line(), "station 6: id 602");
    // The next one is plugged in before the last is taken off: both answer, so it waits.
    const std::size_t before = line.LogText().size();
    line.Replug([](Server& server) { server.AddModule(0, At(1, 603)); });
    ASSERT_TRUE(WaitFor([&] { return line.LogText().find("TX (station 1)", before) != std::string::npos; }))
        << "the new module was asked beside the last";
    line.Replug([](Server& server) {
        server.Unplug(0);
        server.AddModule(0, At(1, 603));
    });
    EXPECT_EQ(run.Line(), "station 7: id 603");
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << "Ctrl-C while waiting is the loop's end";
}

// ---- --stats and the progress line --------------------------------------------------------

TEST_F(Commission, StatsCountWhatTheLineSaw)
{
    Knobs knobs;
    knobs.dropEvery = 2; // the second reply is lost, the retry answered
    SimHarness line(ModuleConfig{}, knobs);
    const ProgramRun run = Ctl({"--port", line.Link(), "--stats", "--json", "--timeout", "100", "get", "id", "output1"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_FALSE(err.empty());
    const QJsonObject stats = Object(err.back())["stats"].toArray().at(0).toObject();
    EXPECT_EQ(stats["line"].toString().toStdString(), line.Link());
    EXPECT_EQ(stats["requests"].toInt(), 3);
    EXPECT_EQ(stats["replies"].toInt(), 2);
    EXPECT_EQ(stats["timeouts"].toInt(), 1);
    EXPECT_EQ(stats["retries"].toInt(), 1);
    EXPECT_GE(stats["max_ms"].toInt(), stats["median_ms"].toInt());
    EXPECT_GT(stats["median_ms"].toInt(), 0) << "15 characters at 9600 baud take over 10 ms";
}

TEST(ProgressLine, ShowsDoneOfTotalAndTimeLeftAndClearsItselfForMessages)
{
    std::ostringstream err;
    std::int64_t now = 0;
    {
        ctl::Progress progress(err, 4, true, [&] { return now; });
        progress.Now("COM1 station 2");
        now = 1500;
        progress.Done();
        EXPECT_EQ(err.str(), "\r[0/4] COM1 station 2\x1b[K\r[1/4] COM1 station 2  0:05 left\x1b[K");
        err << "kv31ctl: a message\n";
        const std::string message = "\r\x1b[Kkv31ctl: a message\n";
        EXPECT_EQ(err.str().substr(err.str().size() - message.size()), message) << "the line is cleared first";
    }
    std::ostringstream quiet;
    {
        ctl::Progress progress(quiet, 4, false, [] { return 0; });
        progress.Now("COM1");
        progress.Done();
        quiet << "text";
    }
    EXPECT_EQ(quiet.str(), "text");
}

} // namespace
