// kv31ctl as scripts and production lines meet it: refusals before anything is sent, output
// that a closed pipe or a full disk cannot fake into success, valid JSON everywhere, apply's
// files and partial runs, the keys restart and reset write, the port held by another program,
// scan's framings and numbering, interruption, broadcast writes and echoes that carry another
// value.
#include "background.h"
#include "port_lock.h"
#include "pty_pair.h"
#include "request.h"
#include "run_program.h"
#include "sim_harness.h"
#include "test_paths.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class Cli : public testing::Test {
protected:
    // Each test gets its own folder, named from the process id and the test's name, so parallel
    // processes and tests do not share files.
    fs::path dir = fs::temp_directory_path() / ("kv31-cli-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    Cli() { fs::create_directories(dir); }
    // Errors are ignored through error_code, so a destructor never throws while a test is
    // unwinding.
    ~Cli() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The port map is given per call. Settings are read from this test's own config folder, so a
    // kv31tool.conf written by one CliKeys case is seen only by that case.
    std::vector<std::string> Env(const std::string& ports) const
    {
        return {"KV31_PORTS=" + ports, "XDG_CONFIG_HOME=" + (dir / "config").string()};
    }
    // stdin defaults to /dev/null, so a command that reads standard input sees end-of-file at
    // once. ApplyReadsStandardInput passes a saved dump in its place.
    ProgramRun Ctl(std::vector<std::string> args, const std::string& ports, const std::string& stdoutPath = {},
                   const std::string& stdinPath = "/dev/null")
    {
        return RunProgram(KV31CTL_PATH, std::move(args), Env(ports), stdoutPath, stdinPath);
    }
    // Binary mode writes the text byte for byte, which the byte-order-mark and size cases rely on.
    // Returns the file's path.
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A parse error is reported as a non-fatal failure that quotes the text. The returned,
    // possibly null, document still lets the caller's own checks run.
    static QJsonDocument Json(const std::string& text)
    {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
        return doc;
    }
    // Counts non-overlapping occurrences; for example, Count("RX: a RX: b", "RX:") is 2.
    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
            ++n;
        return n;
    }
};

// ---- Refused before anything is sent ----------------------------------------------------------

std::string Repeated(const std::string& piece, int times)
{
    // Used to build nesting 30000 levels deep from one short piece.
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct Refusal {
    const char* name;
    // Every row runs with --port 1 in front, mapped to the simulator, so any frame kv31ctl sends
    // would reach its log.
    std::vector<std::string> args;      // after --port 1
    // A `file` starting with "/" is used as it stands, as /dev/zero is, and no file is made; any
    // other name is created in the test folder with fileText.
    std::string file, fileText;         // a file to make first; {file} in args stands for its path
    const char* says;                   // part of the message
};

class CliRefuses : public Cli, public testing::WithParamInterface<Refusal> {};

// Passes only if kv31ctl exits 1, prints the expected fragment on stderr, and leaves the
// simulator's log unchanged.
TEST_P(CliRefuses, WithExitOneAndNothingOnTheLine)
{
    SimHarness sim;
    std::vector<std::string> args = {"--port", "1"};
    for (std::string a : GetParam().args) {
        if (a == "{file}")
            a = GetParam().file.rfind("/", 0) == 0 ? GetParam().file : File(GetParam().file, GetParam().fileText);
        if (a == "{dir}")
            a = dir.string();
        args.push_back(a);
    }
    // The log is taken before the run, so anything the simulator logged while starting up does not
    // count against kv31ctl.
    const std::string before = sim.LogText();
    const ProgramRun run = Ctl(args, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_EQ(sim.LogText(), before) << "nothing may be sent";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliRefuses,
    testing::Values(
        Refusal{"ResetWithAnOperand", {"reset", "output1"}, "", "", "takes no operands"},
        Refusal{"WatchCountingNothing", {"--count", "0", "watch", "output1"}, "", "", "--count: \"0\" is not a whole number from 1"},
        Refusal{"RestartWithAnOperand", {"restart", "now"}, "", "", "takes no operands"},
        Refusal{"DumpWithAnOperand", {"dump", "x"}, "", "", "takes no operands"},
        Refusal{"ScanWithAnOperand", {"scan", "x"}, "", "", "takes no operands"},
        Refusal{"NamesWithAnOperand", {"names", "x"}, "", "", "takes no operands"},
        Refusal{"JsonRestart", {"--json", "restart"}, "", "", "no --json"},
        Refusal{"StationsBackwards", {"--stations", "3-1", "scan"}, "", "", "backwards"},
        // The stations a module can be given (the station register's range), and station 0.
        Refusal{"StationPastTheMap", {"--station", "255", "get", "id"}, "", "", "--station: \"255\" is not a whole number from 0 to 254"},
        Refusal{"StationsPastTheMap", {"--stations", "1-255", "scan"}, "", "", "--stations: \"255\" is not a whole number from 1 to 254"},
        Refusal{"NoRates", {"--rates", "", "scan"}, "", "", "at least one rate"},
        Refusal{"EmptyRateInTheList", {"--rates", "9600,,x", "scan"}, "", "", "--rates: \"\" is not a whole number"},
        Refusal{"EmptyPortInTheList", {"--port", "1,,2", "scan"}, "", "", "--port: an empty name in the list \"1,,2\""},
        Refusal{"BaudNotOfTheModule", {"set", "baud", "14400"}, "", "", "baud: \"14400\" is not a rate of the module"},
        Refusal{"StopBitsThePcCannotSet", {"--stop", "1.5", "read", "output1"}, "", "", "--stop: \"1.5\" is not a whole number from 1 to 2"},
        Refusal{"StopBitsNoLineHas", {"--stop", "3", "read", "output1"}, "", "", "--stop: \"3\" is not a whole number from 1 to 2"},
        Refusal{"LimitWithTwoDecimals", {"set", "out-upper1", "0.25"}, "", "", "decimal"},
        Refusal{"ApplyADirectory", {"apply", "{dir}"}, "", "", "directory"},
        Refusal{"ApplyAJsonArray", {"apply", "{file}"}, "a.json", "[{\"output1\": 5}]", "not an array"},
        Refusal{"ApplyNestedArray", {"apply", "{file}"}, "b.json", "{\"output1\": [[1]]}", "string or a number"},
        Refusal{"ApplyJsonTwice", {"apply", "{file}"}, "c.json", "{\n\"output1\": 5,\n\"output1\": 6\n}", "given twice (also on line 2)"},
        Refusal{"ApplyANumberNoDoubleHolds", {"apply", "{file}"}, "big.json", "{\"upper1\": 1e400}", "big.json:1: not valid JSON (number overflow"},
        // Nesting is refused where it passes 64 levels, before a deep value is built or each
        // level's path is made (that cost seconds and a gigabyte at 30000 levels).
        Refusal{"ApplyObjects30000Deep", {"apply", "{file}"}, "deep.json", "{\n" + Repeated("\"a\": {", 30000) + Repeated("}", 30000) + "\n}",
                "deep.json:2: nested deeper than 64 levels"},
        Refusal{"ApplyArrays30000Deep", {"apply", "{file}"}, "deep.ini", Repeated("[", 30000) + Repeated("]", 30000), "deep.ini:1: nested deeper than 64 levels"},
        Refusal{"ApplyIniTwice", {"apply", "{file}"}, "d.ini", "output1 = 5\ncalibration1 = 1\noutput1 = 6\n", "d.ini:3: output1 is given twice"},
        Refusal{"ApplyADevice", {"apply", "{file}"}, "/dev/zero", "", "not a regular file"},
        Refusal{"ApplyAHugeFile", {"apply", "{file}"}, "e.ini", std::string(1100000, '#'), "larger than"},
        Refusal{"ApplyAValueOutOfRange", {"apply", "{file}"}, "f.ini", "output1 = 5\ncalibration1 = 300\n", "f.ini:2"},
        // Registers by address.
        Refusal{"ABareAddressWhereANameGoes", {"get", "0x01A4"}, "", "", "unknown name \"0x01A4\"; for a raw register use reg:0x01A4"},
        Refusal{"ABareDecimalAddressInSet", {"set", "420", "5"}, "", "", "for a raw register use reg:420"},
        Refusal{"AWriteToAnInputRegister", {"set", "in:0", "5"}, "", "", "in:0x0000 is an input register: read only"},
        Refusal{"ARegisterValueBeyondAWord", {"set", "reg:0x01A4", "65536"}, "", "", "reg:0x01A4: \"65536\" is not a register value"},
        Refusal{"AnAddressBeyondAWord", {"get", "reg:0x10000"}, "", "", "from 0 to 65535"},
        Refusal{"AnAddressWithACount", {"watch", "reg:0x01A4/2"}, "", "", "decimal or 0x-prefixed"},
        // apply's values after the file, and its file from standard input.
        Refusal{"ApplyWithoutAFile", {"apply"}, "", "", "apply needs a FILE (- for standard input)"},
        Refusal{"ApplyOverrideOfAnUnknownName", {"apply", "{file}", "outptu1", "5"}, "g.ini", "output1 = 5\n", "unknown name \"outptu1\""},
        Refusal{"ApplyOverrideOutOfRange", {"apply", "{file}", "output1", "16001"}, "h.ini", "output1 = 5\n", "output1: 16001 is outside 0..16000"},
        Refusal{"ApplyOverrideWithoutAValue", {"apply", "{file}", "calibration1", "1", "output1"}, "i.ini", "output1 = 5\n", "\"output1\" has no value"},
        Refusal{"ApplyOverrideOfAReadOnlyName", {"apply", "{file}", "id", "3"}, "j.ini", "output1 = 5\n", "id is read only"},
        Refusal{"ApplyOverrideGivenTwice", {"apply", "{file}", "output1", "1", "OUTPUT1", "2"}, "k.ini", "output1 = 5\n", "output1 is given twice after the file"},
        Refusal{"ApplyOverrideOfARegisterByAddress", {"apply", "{file}", "reg:0x01A4", "1"}, "l.ini", "output1 = 5\n", "unknown name \"reg:0x01A4\""},
        Refusal{"ApplyOverrideBeforeABadFile", {"apply", "{file}", "output1", "1"}, "m.ini", "output1 = 5\ncalibration1 = 300\n", "m.ini:2"},
        Refusal{"ApplyStandardInputThatIsEmpty", {"apply", "-", "output1", "x"}, "", "", "output1: \"x\" is not a raw count"},
        Refusal{"RestartKeyInOctal", {"--restart-key", "0120532", "restart"}, "", "", "--restart-key: a decimal or 0x-prefixed number"},
        Refusal{"ResetKeyBeyondAWord", {"--reset-key", "65536", "reset"}, "", "", "--reset-key: a decimal or 0x-prefixed number"},
        // A unit typed apart from its number is the number's: the message says how to write it.
        Refusal{"VoltsApartFromTheirNumber", {"set", "output1", "5", "V"}, "", "", "write 5V"},
        Refusal{"MilliampsApartAmongPairs", {"set", "power-on2", "12.5", "mA", "output1", "1"}, "", "", "write 12.5mA"}),
    [](const testing::TestParamInfo<Refusal>& p) { return p.param.name; });

TEST_F(Cli, AByteOrderMarkIsNotPartOfTheFirstName)
{
    SimHarness sim;
    // The file begins with the UTF-8 byte order mark, so exit 0 shows that "output1" was still
    // recognized as the first name.
    const std::string file = File("bom.ini", "\xEF\xBB\xBFoutput1 = 1234\n");
    const ProgramRun run = Ctl({"--port", "1", "apply", file}, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 0) << run.err;
}

// ---- Output --------------------------------------------------------------------------------------

TEST_F(Cli, AFullDiskIsAFailureNotSuccess)
{
    SimHarness sim;
    // Both a plain get and a JSON dump write to /dev/full, where every write fails with "no
    // space", so each must end with exit 6.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "1", "get", "id"}, {"--port", "1", "--json", "dump"}}) {
        const ProgramRun run = Ctl(args, "1=" + sim.Link(), "/dev/full");
        EXPECT_EQ(run.exit, 6) << args.back() << ": " << run.err;
        EXPECT_NE(run.err.find("could not be written"), std::string::npos) << run.err;
    }
}

TEST_F(Cli, WatchEndsWhenItsReaderHasGone)
{
    SimHarness sim;
    Background watch({"--port", "1", "--interval", "50", "watch", "id"}, Env("1=" + sim.Link()));
    // The CSV header comes first; its columns are the time, the time in ms and each watched name.
    EXPECT_EQ(watch.Line(), "time,time_ms,id");
    // Waiting for one data line makes the output close after kv31ctl has already written, so its
    // next write meets the closed pipe.
    EXPECT_NE(watch.Line(), "");
    watch.CloseOutput(); // what `| head -n 2` does
    EXPECT_EQ(watch.Wait(), 141) << "a closed pipe ends watch as it ends other tools (128 + SIGPIPE)";
    EXPECT_EQ(watch.ErrText(), "") << "and quietly";
}

// Where standard output goes: a pipe whose reader has gone (`| head`) ends a command quietly
// with 141, as it ends other tools; a full disk or a descriptor that takes no writing is an
// error that says so.
enum class Sink { ClosedPipe, FullDisk, ReadOnly };

struct OutputCase {
    const char* name;
    // Like Refusal's args, these follow --port 1, which the map sends to the simulator.
    std::vector<std::string> args; // after --port 1
    Sink sink;
    int exit;
    // Empty means stderr must stay completely empty; otherwise this text must appear in it.
    const char* says; // on stderr; empty: nothing at all
};

// googletest prints a parameter through this in failure messages, so the row shows by its name
// rather than as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliOutput : public Cli, public testing::WithParamInterface<OutputCase> {};

TEST_P(CliOutput, EndsAsItsOutputAllows)
{
    SimHarness sim;
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ProgramRun run;
    switch (GetParam().sink) {
    // The read end is closed before kv31ctl starts, so its very first write to stdout meets a pipe
    // with no reader.
    case Sink::ClosedPipe: {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]); // the reader has gone before the first line
        // The write end becomes kv31ctl's stdout; the test's own copy is closed afterwards so the
        // pipe does not stay open.
        run = RunProgram(KV31CTL_PATH, args, Env("1=" + sim.Link()), {}, "/dev/null", fds[1]);
        ::close(fds[1]);
        break;
    }
    case Sink::FullDisk: run = Ctl(args, "1=" + sim.Link(), "/dev/full"); break;
    case Sink::ReadOnly: {
        // A descriptor opened read-only accepts no writes; each write fails with EBADF, which the
        // table's message names as "Bad file descriptor".
        const int fd = ::open(File("out", "").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        run = RunProgram(KV31CTL_PATH, args, Env("1=" + sim.Link()), {}, "/dev/null", fd);
        ::close(fd);
        break;
    }
    }
    EXPECT_EQ(run.exit, GetParam().exit) << run.err;
    // Tests only the first character, so an empty `says` selects the check for an empty stderr.
    if (*GetParam().says)
        EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    else
        EXPECT_EQ(run.err, "");
}

// Closed pipes end with 141 and say nothing, as other tools do. A full disk and a read-only
// descriptor end with 6 and a message naming the cause.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOutput,
    testing::Values(OutputCase{"GetIntoAClosedPipe", {"get", "id"}, Sink::ClosedPipe, 141, ""},
                    OutputCase{"DumpIntoAClosedPipe", {"dump"}, Sink::ClosedPipe, 141, ""},
                    OutputCase{"JsonDumpIntoAClosedPipe", {"--json", "dump"}, Sink::ClosedPipe, 141, ""},
                    OutputCase{"WatchIntoAClosedPipe", {"--count", "3", "--interval", "10", "watch", "id"}, Sink::ClosedPipe, 141, ""},
                    OutputCase{"NamesIntoAClosedPipe", {"names"}, Sink::ClosedPipe, 141, ""},
                    OutputCase{"DumpIntoAFullDisk", {"dump"}, Sink::FullDisk, 6, "the output could not be written: No space left on device"},
                    OutputCase{"WatchIntoAFullDisk", {"--count", "2", "--interval", "10", "watch", "id"}, Sink::FullDisk, 6,
                               "the output could not be written"},
                    OutputCase{"GetIntoAReadOnlyDescriptor", {"get", "id"}, Sink::ReadOnly, 6, "the output could not be written: Bad file descriptor"}),
    [](const testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

TEST_F(Cli, ADumpWhoseReaderHasGoneAsksNoFurther)
{
    SimHarness sim;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The only way out is a closed pipe; without the dump's own lines there would be nothing to
    // fail.
    const ProgramRun run = RunProgram(KV31CTL_PATH, {"--port", "1", "dump"}, Env("1=" + sim.Link()), {}, "/dev/null", fds[1]);
    ::close(fds[1]);
    EXPECT_EQ(run.exit, 141) << run.err;
    // One request logged means the dump stopped asking once its first line failed to be written,
    // instead of reading every value into a pipe no one reads.
    EXPECT_EQ(Count(sim.LogText(), "RX:"), 1) << "the first value's line could not be written: " << sim.LogText();
}

TEST_F(Cli, EveryJsonOutputIsValidJsonEvenForOddDevicePaths)
{
    SimHarness sim;
    // A tab, a double quote and a backslash all need escaping in JSON; the symlink makes the odd
    // name a working path to the simulator.
    const std::string odd = (dir / "we\tird\"na\\me").string();
    fs::create_symlink(sim.Link(), odd);
    const std::string ports = "1=" + odd;
    const ProgramRun list = Ctl({"--json", "ports"}, ports);
    ASSERT_EQ(list.exit, 0) << list.err;
    // The decoded "device" must give back the path exactly, which shows the escaping was correct.
    EXPECT_EQ(Json(list.out).array().at(0).toObject()["device"].toString().toStdString(), odd);

    // One rate, one parity and one stop setting give scan a single combination to try. The map
    // entry "1=" + odd lets scan report this device as port 1.
    const ProgramRun scan = Ctl({"--json", "--port", odd, "--rates", "9600", "--parity", "none", "--stop", "1", "scan"}, ports);
    ASSERT_EQ(scan.exit, 0) << scan.err;
    EXPECT_EQ(Json(scan.out).array().at(0).toObject()["port"].toInt(), 1) << "the map gives this device number 1";

    const ProgramRun names = Ctl({"--json", "names"}, ports);
    EXPECT_TRUE(Json(names.out).isArray());

    // With --json, watch writes one JSON object per line, so each line is parsed on its own;
    // --count 2 gives two lines.
    const ProgramRun watch = Ctl({"--port", "1", "--json", "--interval", "10", "--count", "2", "watch", "id", "value1"}, ports);
    ASSERT_EQ(watch.exit, 0) << watch.err;
    std::istringstream lines(watch.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_EQ(Json(line).object()["id"].toInt(), 14972) << line;
    }
    EXPECT_EQ(n, 2);
}

TEST_F(Cli, ADumpIsAppliedToATwinWithReadOnlyValuesSkipped)
{
    ModuleConfig first;
    // Non-default power-on values, so finding 4321 on the twin shows the applied dump carried them
    // over.
    first.powerOn = {1234, 4321};
    SimHarness a(first), twin;
    const std::string saved = (dir / "module.json").string();
    const ProgramRun dump = Ctl({"--port", "1", "--json", "dump"}, "1=" + a.Link(), saved);
    ASSERT_EQ(dump.exit, 0) << dump.err;
    const ProgramRun apply = Ctl({"--port", "1", "apply", saved}, "1=" + twin.Link());
    ASSERT_EQ(apply.exit, 0) << apply.err;
    // The dump includes read-only values such as id; apply skips them, says so, and still
    // succeeds.
    EXPECT_NE(apply.err.find("skipped, read only: "), std::string::npos) << apply.err;
    const ProgramRun check = Ctl({"--port", "1", "get", "power-on2"}, "1=" + twin.Link());
    EXPECT_EQ(check.out, "4321\n");
}

// apply - reads the settings from standard input; NAME VALUE pairs after the file replace its
// values or add to them. Here a module's dump sets up its twin at another station.
TEST_F(Cli, ApplyReadsStandardInputAndValuesAfterTheFileOverrideIt)
{
    ModuleConfig first;
    first.powerOn = {1234, 4321};
    first.calibration = {7, -3};
    SimHarness a(first), twin;
    const std::string saved = (dir / "module.json").string();
    ASSERT_EQ(Ctl({"--port", "1", "--json", "dump"}, "1=" + a.Link(), saved).exit, 0);
    const ProgramRun apply =
        Ctl({"--port", "1", "--json", "--restart", "apply", "-", "station", "6", "power-on2", "2V", "out-upper2", "-1.5"}, "1=" + twin.Link(), {}, saved);
    ASSERT_EQ(apply.exit, 0) << apply.err;
    const QJsonObject report = Json(apply.out).object();
    EXPECT_TRUE(report["restarted"].toBool());
    EXPECT_FALSE(report.contains("restart_pending")) << "the restart brought every value into force";
    const QJsonArray written = report["written"].toArray();
    ASSERT_GE(written.size(), 4);
    // Only the last four written names are compared, and as a set, so their order among themselves
    // is not checked.
    std::set<std::string> last;
    for (qsizetype i = written.size() - 4; i < written.size(); ++i)
        last.insert(written[i].toString().toStdString());
    EXPECT_EQ(last, (std::set<std::string>{"station", "baud", "parity", "stop"})) << "an overridden station is written with the line settings, last";
    // The file's value of an overridden name is never written: 4321 (0x10E1) to power-on2.
    EXPECT_EQ(twin.LogText().find("01 06 01 F5 10 E1"), std::string::npos) << twin.LogText();

    // Asked at station 6: an answer there shows the overridden station took effect after the
    // restart.
    const ProgramRun check = Ctl({"--port", "1", "--station", "6", "get", "power-on1", "power-on2", "calibration1", "calibration2", "out-upper2"},
                                 "1=" + twin.Link());
    ASSERT_EQ(check.exit, 0) << check.err;
    // The override 2V reads back as 3200, while the file's 4321 is gone. The calibration values,
    // which were not overridden, come from the file unchanged.
    EXPECT_EQ(check.out, "power-on1 1234\npower-on2 3200\ncalibration1 7\ncalibration2 -3\nout-upper2 -1.5\n");

    // Messages name standard input as stdin, with the line.
    const std::string bad = File("bad.ini", "output1 = 5\noutptu2 = 6\n");
    // The second line holds the misspelled name, so the message must read "stdin:2".
    const ProgramRun refused = Ctl({"--port", "1", "apply", "-"}, "1=" + twin.Link(), {}, bad);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("stdin:2: unknown name \"outptu2\""), std::string::npos) << refused.err;
}

TEST_F(Cli, AnApplyStoppedPartWaySaysWhatWasWritten)
{
    Knobs knobs;
    knobs.dropEvery = 3; // the write of the second value gets no reply
    SimHarness sim(ModuleConfig{}, knobs);
    const std::string file = File("p.ini", "station = 4\noutput1 = 100\ncalibration1 = 2\n");
    // With --retries 0, one unanswered write ends the run instead of being tried again.
    const ProgramRun run = Ctl({"--port", "1", "--json", "--retries", "0", "--timeout", "100", "apply", file}, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 2) << run.err;
    // The write of calibration1 failed after output1 was written. Station, written last as
    // ApplyReads shows, was never reached, so it is listed as not written too.
    EXPECT_NE(run.err.find("written: output1; not written: calibration1 station"), std::string::npos) << run.err;
    const QJsonObject report = Json(run.out).object();
    EXPECT_EQ(report["written"].toArray(), QJsonArray({"output1"}));
    EXPECT_EQ(report["not_written"].toArray(), QJsonArray({"calibration1", "station"}));
    EXPECT_EQ(report["failed"].toString(), "calibration1");
}

// ---- The keys of restart and reset ------------------------------------------------------------

// restart and reset write the key of the tool's settings, or the one given on the command line;
// the frame that goes out carries it, and the module answers it (the simulated module takes
// only its own keys, 0x5AA5 and 0xA55A).
struct KeyCase {
    const char* name;
    std::vector<std::string> args; // after --port 1
    // Written under [Module] in config/kv31tool/kv31tool.conf, in this test's config folder; empty
    // means no file is made.
    std::string settings;          // the [Module] group of the tool's settings file, if any
    // The key is the frame's last two bytes, high byte first. For example, ResetKey=41300 is
    // 0xA154, so the frame ends "A1 54"; --restart-key 4660 is 0x1234 and ends "12 34".
    std::string frame;             // as the module hears it, CRC left out
    // 0 when the key is the module's own, and 3 when the simulated module refuses any other key.
    int exit;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliKeys : public Cli, public testing::WithParamInterface<KeyCase> {};

TEST_P(CliKeys, TheFrameCarriesTheKeyGiven)
{
    const KeyCase& c = GetParam();
    // With no settings, no file is written, so kv31ctl falls back to the module's own keys, as the
    // first row shows.
    if (!c.settings.empty()) {
        fs::create_directories(dir / "config" / "kv31tool");
        std::ofstream(dir / "config" / "kv31tool" / "kv31tool.conf") << "[Module]\n" << c.settings;
    }
    SimHarness sim;
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = Ctl(args, "1=" + sim.Link());
    EXPECT_EQ(run.exit, c.exit) << run.err;
    // "RX: " is what the simulator heard, so this checks the frame actually sent, whatever the
    // exit was.
    EXPECT_NE(sim.LogText().find("RX: " + c.frame), std::string::npos) << sim.LogText();
}

// A key given on the command line beats the settings file. ARestartKeyLeavesTheResetKey shows that
// --restart-key does not change the key reset sends.
INSTANTIATE_TEST_SUITE_P(
    Table, CliKeys,
    testing::Values(KeyCase{"RestartWithTheModulesKey", {"restart"}, "", "01 06 00 25 5A A5", 0},
                    KeyCase{"RestartKeyFromTheSettings", {"restart"}, "RestartKey=0x1234\n", "01 06 00 25 12 34", 3},
                    KeyCase{"RestartKeyGivenOverTheSettings", {"--restart-key", "0x5AA5", "restart"}, "RestartKey=0x1234\n", "01 06 00 25 5A A5", 0},
                    KeyCase{"RestartKeyGivenInDecimal", {"--restart-key", "4660", "restart"}, "", "01 06 00 25 12 34", 3},
                    KeyCase{"ResetKeyFromTheSettings", {"reset"}, "ResetKey=41300\n", "01 06 01 09 A1 54", 3},
                    KeyCase{"ResetKeyGivenOverTheSettings", {"--reset-key", "0xA55A", "reset"}, "ResetKey=0x1111\n", "01 06 01 09 A5 5A", 0},
                    KeyCase{"ResetKeyGiven", {"--reset-key", "0xBEEF", "reset"}, "", "01 06 01 09 BE EF", 3},
                    // Each option sets its own key only.
                    KeyCase{"ARestartKeyLeavesTheResetKey", {"--restart-key", "0x1234", "reset"}, "", "01 06 01 09 A5 5A", 0}),
    [](const testing::TestParamInfo<KeyCase>& p) { return p.param.name; });

// ---- Messages that say what to try next --------------------------------------------------------

TEST_F(Cli, AResetRefusedSaysItIsTakenOnlyJustAfterAStart)
{
    SimHarness sim;
    // Moves the simulated clock 5 s past the start, outside the window in which reset is taken, so
    // the module answers with exception 3.
    sim.clockMs += 5000; // the module started 5 s ago
    const ProgramRun run = Ctl({"--port", "1", "reset"}, "1=" + sim.Link());
    EXPECT_EQ(run.exit, 3);
    EXPECT_NE(run.err.find("exception 3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("only within 2 s of its start"), std::string::npos) << run.err;
}

// A timeout names where the module was asked for and the command that finds it.
struct TimeoutCase {
    const char* name;
    std::vector<std::string> args; // before the command
    std::vector<std::string> command;
    const char* says;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliTimeout : public Cli, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(CliTimeout, NamesWhatWasAskedAndSuggestsScan)
{
    // This simulator never answers, as the timeouts these cases expect show. --timeout 30 and
    // --retries 0 keep each case to one short wait.
    SimHarness silent(std::nullopt);
    std::vector<std::string> args = {"--port", "1", "--timeout", "30", "--retries", "0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    const ProgramRun run = Ctl(args, "1=" + silent.Link());
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kv31ctl scan"), std::string::npos) << run.err;
    // GetAtTheDefaults asks for two names, id and baud, but the hint to run scan must still appear
    // exactly once.
    EXPECT_EQ(Count(run.err, "kv31ctl scan"), 1) << "suggested once: " << run.err;
}

// The line setting is printed as data bits, parity letter and stop bits, so --parity even --stop 2
// reads as 8E2.
INSTANTIATE_TEST_SUITE_P(
    Table, CliTimeout,
    testing::Values(TimeoutCase{"GetAtTheDefaults", {}, {"get", "id", "baud"}, "no reply (timeout) from station 1, 9600 baud, 8N1"},
                    TimeoutCase{"SetElsewhere", {"--station", "7", "--baud", "19200", "--parity", "even", "--stop", "2"}, {"set", "output1", "5"},
                                "output1: no reply (timeout) from station 7, 19200 baud, 8E2"},
                    TimeoutCase{"Dump", {"--station", "3"}, {"dump"}, "from station 3, 9600 baud, 8N1"},
                    TimeoutCase{"Restart", {}, {"restart"}, "from station 1, 9600 baud, 8N1"}),
    [](const testing::TestParamInfo<TimeoutCase>& p) { return p.param.name; });

TEST_F(Cli, ARestartAfterNewLineSettingsSaysWhereTheModuleNowAnswers)
{
    SimHarness sim;
    const std::string ports = "1=" + sim.Link();
    // The new station, baud and stop bits are stored but only come into force at the restart,
    // which is why restart is the one to report them.
    ASSERT_EQ(Ctl({"--port", "1", "set", "station", "5", "baud", "19200", "stop", "2"}, ports).exit, 0);
    const ProgramRun restart = Ctl({"--port", "1", "restart"}, ports);
    ASSERT_EQ(restart.exit, 0) << restart.err;
    EXPECT_NE(restart.err.find("the module now answers at station 5, 19200 baud, 8N2"), std::string::npos) << restart.err;
    // The options that reach the module now are printed ready to paste, with parity none spelled
    // out.
    EXPECT_NE(restart.err.find("--station 5 --baud 19200 --parity none --stop 2"), std::string::npos) << restart.err;
    // Reading at the new settings confirms that the message told the truth.
    const ProgramRun there = Ctl({"--port", "1", "--station", "5", "--baud", "19200", "--stop", "2", "get", "station"}, ports);
    EXPECT_EQ(there.out, "5\n") << there.err;
    // Nothing changed: nothing to say.
    const ProgramRun again = Ctl({"--port", "1", "--station", "5", "--baud", "19200", "--stop", "2", "restart"}, ports);
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.err, "");
}

TEST_F(Cli, AScanThatFindsNothingSaysWhereItSearchedAndHowToNameMore)
{
    SimHarness silent(std::nullopt);
    // Only the simulated port: without --port the machine's own ports (ttyS0) are searched too,
    // and another program holding one of them (a scan in a parallel test) is a port error.
    const ProgramRun run = Ctl({"--port", "1", "--rates", "9600,19200", "--parity", "even", "scan"}, "1=" + silent.Link());
    EXPECT_EQ(run.exit, 2) << run.err;
    // Each fragment must appear: the COM1 name with its device, both rates tried, both stop-bit
    // settings with even parity, station 0, and a pointer to KV31_PORTS for naming more ports.
    for (const std::string& part : {"no module found on COM1 (" + silent.Link() + ")", std::string("9600 19200 baud"), std::string("8E1 8E2"),
                                    std::string("station 0"), std::string("KV31_PORTS")})
        EXPECT_NE(run.err.find(part), std::string::npos) << part << " in: " << run.err;
}

// ---- The port and other programs -------------------------------------------------------------

TEST_F(Cli, ASecondProgramOnTheSameDeviceThroughAnotherPathIsRefused)
{
    SimHarness sim;
    const std::string other = (dir / "again").string();
    // A second path to the same device, so the lock must work by device and not by the name typed.
    fs::create_symlink(sim.Link(), other);
    Background holder({"--port", "1", "--interval", "100", "watch", "id"}, Env("1=" + sim.Link()));
    // Reading the header first means the holder is already running before the second program
    // starts.
    EXPECT_EQ(holder.Line(), "time,time_ms,id");
    // Tries both the symlink and the fully resolved path; both must be refused as busy.
    for (const std::string& path : {other, fs::canonical(sim.Link()).string()}) {
        // An empty port map, because the port is named by path.
        const ProgramRun second = Ctl({"--port", path, "get", "id"}, "");
        EXPECT_EQ(second.exit, 4) << path;
        EXPECT_NE(second.err.find("busy"), std::string::npos) << second.err;
        // The lock file names its holder.
        if (!DefaultLockDirectory().empty()) {
            EXPECT_NE(second.err.find("process " + std::to_string(holder.Pid()) + " (kv31ctl)"), std::string::npos) << second.err;
        }
    }
}

TEST_F(Cli, WhatIsNotASerialPortIsSaidSo)
{
    const std::string file = File("plain", "x");
    // A regular file, a directory and /dev/null can all be opened, yet none is a serial port; each
    // must end with exit 4.
    for (const std::string& port : {file, dir.string(), std::string("/dev/null")}) {
        const ProgramRun run = Ctl({"--port", port, "get", "id"}, "");
        EXPECT_EQ(run.exit, 4) << port;
        EXPECT_NE(run.err.find("not a serial port"), std::string::npos) << run.err;
    }
}

// Ctrl-C (or a SIGTERM) while kv31ctl waits for a reply: 128 plus the signal, as for the window.
// A program killed by the signal would look the same to a shell, so what only the handler does
// is checked too: the exit itself, the port's lock released as the port closed, and the message.
class CliInterrupted : public Cli, public testing::WithParamInterface<int> {};

TEST_P(CliInterrupted, EndsTheWaitClosesThePortAndSaysSo)
{
    const std::string lockDir = DefaultLockDirectory();
    // Without a lock directory there is no lock file to watch vanish, so the test skips rather
    // than passing vacuously.
    if (lockDir.empty())
        GTEST_SKIP() << "no writable lock directory here, so kv31ctl locks nothing to release";
    SimHarness silent(std::nullopt);
    // The same name kv31ctl gives the lock for this device, worked out from the resolved device
    // path.
    const std::string lockFile = lockDir + "/" + LockFileName(ResolveDevicePath(silent.Link()));
    // Ten minutes for the reply: only the interrupt can end this run in the test's time.
    Background run({"--port", "1", "--timeout", "600000", "get", "id"}, Env("1=" + silent.Link()));
    // Signals only after the request has reached the simulator, so the signal lands while kv31ctl
    // waits for a reply.
    ASSERT_TRUE(WaitFor([&] { return silent.LogText().find(" RX: ") != std::string::npos; })) << "the request never went out";
    ASSERT_TRUE(fs::exists(lockFile)) << "kv31ctl holds " << lockFile << " while it waits";
    run.Signal(GetParam());
    // For example, SIGINT (2) must give 130 and SIGTERM (15) must give 143.
    EXPECT_EQ(run.Wait(), 128 + GetParam()) << "exit 128 + N from the handler (" << Background::kKilledBy << " + N: killed by signal N)";
    EXPECT_FALSE(fs::exists(lockFile)) << "the port was closed and its lock released";
    EXPECT_NE(run.ErrText().find("interrupted"), std::string::npos) << run.ErrText();
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupted, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(Cli, ABroadcastWriteIsSentOnceAndNotCalledConfirmed)
{
    SimHarness silent(std::nullopt);
    // Station 0 gets no reply by design. Even with --retries 3, exactly one frame must go out, and
    // the run still ends with exit 2.
    const ProgramRun run = Ctl({"--port", "1", "--station", "0", "--retries", "3", "--timeout", "100", "set", "output1", "5"}, "1=" + silent.Link());
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("cannot be confirmed"), std::string::npos) << run.err;
    EXPECT_EQ(Count(silent.LogText(), "RX:"), 1) << silent.LogText();
}

// A write's echo must carry the register and the value written, by name or by address: an echo
// that differs in one byte of either is a failed write.
struct EchoCase {
    const char* name;
    std::vector<std::string> set; // after "set"
    std::size_t byte;             // the byte of the echo changed
    // Six bytes: station, function, the register's two bytes and the value's two bytes, each pair
    // high byte first.
    Bytes request;                // the frame expected, CRC left out
    const char* says;             // part of the error
};

class CliEcho : public Cli, public testing::WithParamInterface<EchoCase> {};

TEST_P(CliEcho, CarryingAnotherRegisterOrValueIsAFailedWrite)
{
    // The test holds the other end of a pseudo-terminal and plays the module itself, byte by byte.
    PtyPair line;
    std::vector<std::string> args = {"--port", line.Path(), "--retries", "0", "set"};
    args.insert(args.end(), GetParam().set.begin(), GetParam().set.end());
    Background run(args, Env(""));
    // Reads the 8-byte request: the 6 bytes of `request` plus a 2-byte CRC.
    Bytes request = line.Read(8);
    ASSERT_EQ(request.size(), 8u);
    EXPECT_EQ(Bytes(request.begin(), request.end() - 2), GetParam().request);
    Bytes echo(request.begin(), request.end() - 2);
    // Flips the lowest bit of one byte, then adds a fresh CRC, so the echo passes the checksum and
    // fails only on its content.
    echo[GetParam().byte] ^= 0x01;
    modbus::AppendCrc(echo);
    line.Write(echo);
    EXPECT_EQ(run.Wait(), 2);
    // The error is prefixed by the name or address given to set, for example "output1: ".
    EXPECT_NE(run.ErrText().find(GetParam().set.front() + ": " + GetParam().says), std::string::npos) << run.ErrText();
}

// Worked numbers: flipping byte 5 turns 0x64 (100) into 0x65 (101), and byte 3 turns register
// 0x01A4 into 0x01A5. Byte 4 turns 0xBEEF (48879) into 0xBFEF (49135), and byte 2 turns 0x0300
// into 0x0200.
INSTANTIATE_TEST_SUITE_P(
    Table, CliEcho,
    testing::Values(EchoCase{"AnotherValueOfAName", {"output1", "100"}, 5, {0x01, 0x06, 0x01, 0xA4, 0x00, 0x64},
                             "wrote 100, but the module echoed 101"},
                    EchoCase{"AnotherRegisterOfAName", {"output1", "100"}, 3, {0x01, 0x06, 0x01, 0xA4, 0x00, 0x64},
                             "a reply that does not answer the request (01 06 01 A5 00 64"},
                    EchoCase{"AnotherValueByAddress", {"reg:0x0300", "0xBEEF"}, 4, {0x01, 0x06, 0x03, 0x00, 0xBE, 0xEF},
                             "wrote 48879, but the module echoed 49135"},
                    EchoCase{"AnotherRegisterByAddress", {"reg:0x0300", "0xBEEF"}, 2, {0x01, 0x06, 0x03, 0x00, 0xBE, 0xEF},
                             "a reply that does not answer the request (01 06 02 00 BE EF"}),
    [](const testing::TestParamInfo<EchoCase>& p) { return std::string(p.param.name); });

// ---- scan -----------------------------------------------------------------------------------

TEST_F(Cli, ScanFindsAModuleAtTwoStopBitsAndNumbersOnlyMappedDevices)
{
    ModuleConfig twoStop;
    twoStop.stopCode = 2;
    // The module answers only at 19200 baud with two stop bits, so scan must try both stop
    // settings as well as both rates.
    twoStop.baudCode = 6; // 19200
    SimHarness sim(twoStop);
    // The port is given as a path and the map is empty, so the device has no number.
    const ProgramRun scan = Ctl({"--json", "--port", sim.Link(), "--rates", "9600,19200", "scan"}, "");
    ASSERT_EQ(scan.exit, 0) << scan.err;
    const QJsonObject found = Json(scan.out).array().at(0).toObject();
    EXPECT_EQ(found["baud"].toInt(), 19200);
    EXPECT_EQ(found["stop"].toInt(), 2);
    EXPECT_TRUE(found["port"].isNull()) << "no number is invented for a device the map does not name";
}

TEST_F(Cli, ScanOfPortsThatCannotBeOpenedIsAPortError)
{
    const std::string file = File("plain", "x");
    // A path that does not exist, given with --port.
    const ProgramRun missing = Ctl({"--port", "/nonexistent/kv31", "scan"}, "");
    EXPECT_EQ(missing.exit, 4) << missing.err;
    // Without --port, scan uses the map, whose COM1 is a plain file; that must still fail as a
    // port error.
    const ProgramRun mapped = Ctl({"scan"}, "1=" + file);
    EXPECT_EQ(mapped.exit, 4) << mapped.err;
    EXPECT_NE(mapped.err.find("COM1: " + file), std::string::npos) << "a refused port is reported without --port too: " << mapped.err;
}

// ---- Reading whatever the line does ------------------------------------------------------------

TEST_F(Cli, RepliesInPiecesAreReadWhole)
{
    Knobs knobs;
    // These knobs make the simulator send each reply in pieces with a gap between them. Each of
    // the five values must still be read whole.
    knobs.splitAt = 3;
    knobs.splitGapMs = 20;
    SimHarness sim(ModuleConfig{}, knobs);
    const ProgramRun run = Ctl({"--port", "1", "get", "station", "baud", "id", "parity", "stop"}, "1=" + sim.Link());
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "station 1\nbaud 9600\nid 14972\nparity none\nstop 1\n");
}

TEST_F(Cli, WatchWithoutOneGoodReadingFails)
{
    SimHarness silent(std::nullopt);
    // The simulator stays silent, and one short try per reading makes both readings fail quickly.
    const ProgramRun run = Ctl({"--port", "1", "--timeout", "30", "--retries", "0", "--interval", "1", "--count", "2", "watch", "id"},
                               "1=" + silent.Link());
    EXPECT_EQ(run.exit, 2);
    // The header is still written even though no reading succeeds.
    EXPECT_NE(run.out.find("\n"), std::string::npos);
    // Each row ends in a comma because its id field is empty, while the header ends in "id". So
    // two failed rows give exactly two matches.
    EXPECT_EQ(Count(run.out, ",\n"), 2) << "each failed reading leaves its field empty: " << run.out;
    EXPECT_NE(run.err.find("timeout"), std::string::npos);
}

} // namespace
