// kv31ctl's bash completion as a user meets it: an interactive bash on a pseudo-terminal, with
// bash-completion and data/kv31ctl.bash loaded, is typed a partial command line and TAB; the
// candidates the script hands to readline are compared with a table. Value names come from the
// kv31ctl under test, ports from KV31_PORTS and a folder of stand-in devices, files from the
// test's own folder.
#include "run_program.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Path of the system bash-completion loader; the rc that BashSession writes sources it before
// data/kv31ctl.bash, so the kv31ctl script is loaded on top of it.
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";
// Exported to bash as KV31_PORTS: four comma-separated entries, where "bad" has no NUMBER= part.
// The Ports case expects exactly 1, 3 and 12, so the script must drop that entry and keep the
// others' numbers.
constexpr const char* kPorts = "1=/tmp/kv31/COM1,3=rtu+tcp://192.0.2.10:4001,bad,12=/dev/ttyUSB9";

// Replaces every occurrence of `what`, not only the first; callers pass the non-empty text @DEV@.
std::string Replace(std::string text, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so text that `with` brings in is not scanned
    // again. For example, "@DEV@/ttyU" with the dev path "/tmp/x/dev" becomes "/tmp/x/dev/ttyU" in
    // one pass.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// One interactive bash for all cases; each completion leaves COMPREPLY in a file and a numbered
// mark on the terminal, which the test waits for.
class BashSession {
public:
    // Writes inputrc and rc into `dir`, then starts bash on a pseudo-terminal and waits for the
    // first prompt. Both files must exist before forkpty, because bash reads them only at its
    // start.
    explicit BashSession(const fs::path& dir) : m_dir(dir)
    {
        // With bracketed paste off and no bell, the typed line and TAB reach readline as plain
        // keys, and no paste or bell bytes mix into the output that WaitFor searches.
        std::ofstream(dir / "inputrc") << "set enable-bracketed-paste off\nset bell-style none\n";
        // The prompt '<ready> ' is what the constructor waits for. _kv31ctl_devdir is assigned
        // after the script is sourced, so it overrides any value the script set. `complete -p` is
        // saved before the wrapper takes over the registration, so "registered" keeps the script's
        // own line. The wrapper writes COMPREPLY to "candidates" before it prints the mark, so the
        // file is whole by the time the mark shows.
        std::ofstream(dir / "rc") << "HISTFILE=\nPS1='<ready> '\n"
                                  << ". " << kBashCompletion << "\n"
                                  << ". " << KV31_SOURCE_DIR << "/data/kv31ctl.bash\n"
                                  << "_kv31ctl_devdir=" << (dir / "dev").string() << "\n"
                                  << "complete -p kv31ctl > " << (dir / "registered").string() << "\n"
                                  << "_kv31_count=0\n"
                                  << "_kv31ctl_recorded() {\n"
                                  << "    _kv31ctl \"$@\"\n"
                                  << "    printf '%s\\n' \"${COMPREPLY[@]}\" > " << (dir / "candidates").string() << "\n"
                                  << "    printf '<completed %d>' $((++_kv31_count))\n"
                                  << "}\n"
                                  << "complete -F _kv31ctl_recorded kv31ctl\n";
        // kv31ctl's build directory comes first on PATH, so a kv31ctl run by the script is the one
        // under test. HOME and XDG_CONFIG_HOME point into the test folder, and TERM=dumb keeps the
        // terminal output plain.
        std::vector<std::string> env = Environment({"PATH=" + fs::path(KV31CTL_PATH).parent_path().string() + ":/usr/bin:/bin",
                                                    "HOME=" + dir.string(), "TERM=dumb", "INPUTRC=" + (dir / "inputrc").string(),
                                                    "KV31_PORTS=" + std::string(kPorts), "XDG_CONFIG_HOME=" + (dir / "config").string()});
        // -i makes bash interactive, which readline and programmable completion need; --noprofile
        // and --rcfile limit its startup files to the generated rc.
        std::vector<std::string> words = {"bash", "--noprofile", "--rcfile", (dir / "rc").string(), "-i"};
        // The argument and environment arrays are built before forkpty, so the child only calls
        // chdir, execve and _exit.
        const std::vector<char*> envp = CStrings(env), argv = CStrings(words);
        // The child starts in work/, so the file completions in the table (apply, commission,
        // --report, pty/C) list that folder.
        const std::string work = (dir / "work").string();
        // The child gets the pseudo-terminal's slave side as its controlling terminal; the parent
        // keeps the master side in m_master, which is used for all typing and reading.
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        // If chdir or execve fails, the child exits with 127. The parent's WaitFor then reads
        // end-of-file or an error and throws, quoting whatever the terminal showed.
        if (m_pid == 0) {
            if (::chdir(work.c_str()) == 0)
                ::execve("/bin/bash", argv.data(), envp.data());
            ::_exit(127);
        }
        if (m_pid < 0)
            throw std::runtime_error("forkpty failed");
        // Returns only after bash has printed its first prompt, which means the rc has run and
        // "registered" has been written before any case types.
        WaitFor("<ready> ");
    }
    // Kills and reaps bash so no zombie outlives the test suite; this runs before the suite's
    // folder is removed.
    ~BashSession()
    {
        ::close(m_master);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would close the same descriptor and kill and reap the same process a second time.
    BashSession(const BashSession&) = delete;
    BashSession& operator=(const BashSession&) = delete;

    // The candidates for `line` typed and TAB pressed, sorted; the line is cleared after.
    std::vector<std::string> Complete(const std::string& line)
    {
        // One TAB runs the completion function once, and the wrapper prints its mark whether it
        // finds zero, one or many candidates. With many candidates, readline lists nothing on a
        // single TAB, so the file is the only source of the candidates.
        Type(line + "\t");
        // m_count and bash's _kv31_count both grow by one per completion, so waiting for this
        // exact number ignores marks left by earlier cases.
        WaitFor("<completed " + std::to_string(++m_count) + ">");
        std::vector<std::string> candidates;
        std::ifstream in(m_dir / "candidates");
        // Blank lines are skipped. With an empty COMPREPLY, printf '%s\n' still prints one empty
        // line, so "no candidates" becomes an empty vector.
        for (std::string c; std::getline(in, c);)
            if (!c.empty())
                candidates.push_back(c);
        // Sorted because the script may offer candidates in any order; the table's expectations
        // are sorted the same way before they are compared.
        std::sort(candidates.begin(), candidates.end());
        // Clears the typed line and any word readline inserted, so the next case types onto an
        // empty line.
        Type("\x15"); // Ctrl-U: the next case starts on an empty line
        return candidates;
    }

private:
    // Writes until every byte is taken. An interrupted write is retried, and a partial write
    // continues from where it stopped.
    void Type(const std::string& text)
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(m_master, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR)
                throw std::runtime_error("write to bash failed");
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    // Reads the terminal until `text` has come; what came before it is dropped.
    void WaitFor(const std::string& text)
    {
        std::size_t at;
        // The awaited text can arrive split across reads, so the whole gathered output is searched
        // after each read, not just the latest chunk.
        while ((at = m_output.find(text)) == std::string::npos) {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 or a non-EINTR error means the terminal has closed, usually because bash
            // has exited, so waiting further would block forever.
            if (n <= 0)
                throw std::runtime_error("bash ended before \"" + text + "\"; its terminal showed:\n" + m_output);
            m_output.append(buf, static_cast<std::size_t>(n));
        }
        // Dropping everything up to the end of the match keeps the buffer small and stops an old
        // mark from satisfying a later wait.
        m_output.erase(0, at + text.size());
    }

    fs::path m_dir;
    int m_master = -1;
    pid_t m_pid = -1;
    // Mirrors bash's _kv31_count: the number of the last completion mark waited for.
    int m_count = 0;
    // Terminal output received after the last matched text, kept for the next WaitFor call.
    std::string m_output;
};

// The folder every case runs against: stand-in devices (only by-id names, ttyUSB and ttyACM are
// offered as ports), and the files a user has beside them.
class Completion : public testing::Test {
protected:
    // Builds the folder and starts bash once for the whole suite. The process id in the folder
    // name keeps concurrent runs apart. bash must start after the folder exists, because it
    // changes into work/ and its rc names dev/.
    static void SetUpTestSuite()
    {
        s_dir = fs::temp_directory_path() / ("kv31-completion-" + std::to_string(::getpid()));
        fs::create_directories(s_dir / "dev/serial/by-id");
        fs::create_directories(s_dir / "work/notes");
        fs::create_directories(s_dir / "work/pty");
        fs::create_directories(s_dir / "config");
        // Plain empty files are enough here, because the script offers ports from names only.
        // ttyS0 and tty1 are made so the Ports case can show they are left out.
        for (const char* device : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "tty1"})
            std::ofstream(s_dir / "dev" / device);
        // The relative target resolves from dev/serial/by-id/ to dev/ttyUSB0, like a real by-id
        // link.
        fs::create_symlink("../../ttyUSB0", s_dir / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        // Names with distinct prefixes for the file cases: "p" gives plan.ini and pty, "b" gives
        // batch.csv; pty/COM1 serves the PortAsAnyPath case.
        for (const char* file : {"module.json", "plan.ini", "batch.csv", "pty/COM1"})
            std::ofstream(s_dir / "work" / file);
        s_bash = new BashSession(s_dir);
    }
    // bash is killed before the folder is removed. The error_code form keeps a failed removal from
    // throwing out of teardown.
    static void TearDownTestSuite()
    {
        delete s_bash;
        s_bash = nullptr;
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }
    // @DEV@ becomes the absolute dev path, the same substitution the table test applies to the
    // expected candidates.
    static std::vector<std::string> Complete(const std::string& line)
    {
        return s_bash->Complete(Replace(line, "@DEV@", (s_dir / "dev").string()));
    }
    // Runs kv31ctl directly, outside bash, with the same empty config folder the bash session
    // uses.
    static ProgramRun Ctl(std::vector<std::string> args)
    {
        return RunProgram(KV31CTL_PATH, std::move(args), {"XDG_CONFIG_HOME=" + (s_dir / "config").string()});
    }
    static fs::path s_dir;
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, and shared
    // by every test of Completion and its subclass.
    static BashSession* s_bash;
};
fs::path Completion::s_dir;
BashSession* Completion::s_bash = nullptr;

// One table row: `name` becomes the test's name, `line` is what is typed before TAB, and
// `expected` may contain @DEV@.
struct CompletionCase {
    const char* name;
    const char* line;
    std::vector<std::string> expected;
};

class CompletionTable : public Completion, public testing::WithParamInterface<CompletionCase> {};

// A failure prints the typed line, because the vector diff alone does not say which case produced
// it.
TEST_P(CompletionTable, OffersTheCandidatesOfItsPlace)
{
    std::vector<std::string> expected;
    for (const std::string& e : GetParam().expected)
        expected.push_back(Replace(e, "@DEV@", (s_dir / "dev").string()));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Complete(GetParam().line), expected) << GetParam().line;
}

// The eight writable input-type names; both "i" after get and "in" after watch must offer them
// alongside the other matches.
const std::vector<std::string> kInputTypes = {"input-type1", "input-type2", "input-type3", "input-type4",
                                              "input-type5", "input-type6", "input-type7", "input-type8"};
// Returns `a` followed by `b`, so a row can be written as a few extra names plus kInputTypes.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The row's name becomes the test's name, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, CompletionTable,
    testing::Values(
        // Commands, past options and their values.
        CompletionCase{"CommandsByPrefix", "kv31ctl re", {"restart", "reset", "readdress"}},
        CompletionCase{"CommandAfterAnOptionsValue", "kv31ctl --port 3 sc", {"scan"}},
        CompletionCase{"OptionsByPrefix", "kv31ctl --re", {"--record-dir", "--reply-timeout", "--report", "--reset-key", "--restart", "--restart-key", "--retries"}},
        CompletionCase{"OptionsAfterTheCommand", "kv31ctl get id --js", {"--json"}},
        // Value names from kv31ctl names; set offers only the writable ones.
        CompletionCase{"NamesAfterGet", "kv31ctl get out-u", {"out-upper1", "out-upper2"}},
        CompletionCase{"ReadOnlyNamesAfterGet", "kv31ctl get i", With({"id", "in:"}, kInputTypes)},
        CompletionCase{"WritableNamesAfterSet", "kv31ctl set i", kInputTypes},
        // Registers by address: reg: everywhere a name goes, in: (read only) not after set.
        CompletionCase{"HoldingRegisterAfterGet", "kv31ctl get re", {"reg:"}},
        CompletionCase{"HoldingRegisterAfterSet", "kv31ctl set output1 5V re", {"reg:"}},
        CompletionCase{"InputRegisterAfterWatch", "kv31ctl watch in", With({"in:"}, kInputTypes)},
        CompletionCase{"NoInputRegisterAfterSet", "kv31ctl set in", kInputTypes},
        CompletionCase{"ReadOnlyNamesAfterSetAreLeftOut", "kv31ctl set te", {}},
        CompletionCase{"NamesAfterWatch", "kv31ctl --interval 200 watch te", {"temperature"}},
        CompletionCase{"NameAfterAPairOfSet", "kv31ctl set parity odd s", {"station", "stop", "source1", "source2", "sensor-type"}},
        CompletionCase{"NamesPastAGatewaysColons", "kv31ctl --port tcp://192.0.2.10:502 --station 5 get st", {"station", "stop"}},
        // Enumerated values.
        CompletionCase{"ParityValue", "kv31ctl set parity ", {"none", "odd", "even"}},
        CompletionCase{"StopValue", "kv31ctl set stop ", {"1", "1.5", "2"}},
        CompletionCase{"BaudValueEveryRateOfTheModule", "kv31ctl set baud ",
                       {"1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000", "57600", "115200"}},
        CompletionCase{"BaudValueByPrefix", "kv31ctl set baud 1", {"1200", "19200", "115200"}},
        CompletionCase{"InputTypeValue", "kv31ctl set station 5 input-type3 4", {"4~20mA"}},
        CompletionCase{"NoChoicesForANumber", "kv31ctl set output1 ", {}},
        CompletionCase{"UnitOption", "kv31ctl --unit ", {"raw", "V", "mA"}},
        CompletionCase{"ParityOption", "kv31ctl --parity e", {"even"}},
        CompletionCase{"StopOption", "kv31ctl --stop ", {"1", "2"}},
        CompletionCase{"BaudOption", "kv31ctl --baud 9", {"9600"}},
        CompletionCase{"RatesListAtItsLastItem", "kv31ctl --rates 9600,1", {"9600,1200", "9600,19200", "9600,115200"}},
        CompletionCase{"NothingForANumberOption", "kv31ctl --station ", {}},
        // Ports: KV31_PORTS' numbers (a malformed entry left out), by-id names, ttyUSB, ttyACM.
        CompletionCase{"Ports",
                       "kv31ctl --port ",
                       {"1", "3", "12", "@DEV@/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "@DEV@/ttyUSB0",
                        "@DEV@/ttyUSB1", "@DEV@/ttyACM0"}},
        CompletionCase{"PortNumbersByPrefix", "kv31ctl --port 1", {"1", "12"}},
        CompletionCase{"PortDevicesByPrefix", "kv31ctl scan --port @DEV@/ttyU", {"@DEV@/ttyUSB0", "@DEV@/ttyUSB1"}},
        CompletionCase{"PortListAtItsLastItem", "kv31ctl --port 3,@DEV@/ttyA", {"3,@DEV@/ttyACM0"}},
        CompletionCase{"PortAsAnyPath", "kv31ctl --port pty/C", {"pty/COM1"}},
        // Files.
        CompletionCase{"FilesAfterApply", "kv31ctl --port 3 apply ", {"batch.csv", "module.json", "notes", "plan.ini", "pty"}},
        CompletionCase{"FileAfterCommission", "kv31ctl commission p", {"plan.ini", "pty"}},
        CompletionCase{"FileAfterReport", "kv31ctl --report b", {"batch.csv"}},
        CompletionCase{"NothingAfterApplysFile", "kv31ctl apply module.json ", {}},
        CompletionCase{"NothingAfterACommandWithoutOperands", "kv31ctl ports ", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// "registered" holds the registration captured before the rc replaced it with the recording
// wrapper, so this checks the script's own `complete` line.
TEST_F(Completion, IsRegisteredForKv31ctl)
{
    std::ifstream in(s_dir / "registered");
    std::string registered;
    std::getline(in, registered);
    EXPECT_EQ(registered, "complete -F _kv31ctl kv31ctl");
}

// The commands and options of kv31ctl --help, both ways: a new one in the program shows here
// until the script offers it.
TEST_F(Completion, OffersEveryCommandAndOptionOfTheHelp)
{
    const ProgramRun help = Ctl({"--help"});
    ASSERT_EQ(help.exit, 0);
    std::set<std::string> commands, options;
    std::istringstream lines(help.out);
    // Starts false, so indented lines before the "Commands:" heading are never taken for commands.
    // Options are collected from every line whatever section it is in.
    bool inCommands = false;
    // `command` accepts exactly two spaces and then a lowercase word, so "  scan   search …" gives
    // "scan", while deeper-indented text does not match. `option` needs a start of line,
    // whitespace, a comma, "(" or "[" before the dash: "  -h, --help" gives -h and --help, and
    // "[--retries N]" gives --retries.
    const std::regex command(R"(^  ([a-z]+)\b.*)"), option(R"((^|[\s,(\[])(--[a-z][a-z-]*[a-z]|-h)\b)");
    for (std::string line; std::getline(lines, line);) {
        // rfind(prefix, 0) == 0 tests whether the line starts with prefix. The first letter then
        // tells which of the two headings was seen.
        if (line.rfind("Commands:", 0) == 0 || line.rfind("Options:", 0) == 0)
            inCommands = line[0] == 'C';
        std::smatch m;
        if (inCommands && std::regex_match(line, m, command))
            commands.insert(m[1]);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option); it != std::sregex_iterator(); ++it)
            options.insert((*it)[2]);
    }
    // Fewer than ten commands means the regex no longer fits the help's layout; the comparison
    // below would then prove nothing about the script.
    ASSERT_GE(commands.size(), 10u) << help.out;
    // An empty word after kv31ctl offers the commands, and a lone "-" offers every option, -h
    // included.
    const std::vector<std::string> offeredCommands = Complete("kv31ctl "), offeredOptions = Complete("kv31ctl -");
    // Set equality fails both on a command the script lacks and on one it offers that the help
    // does not list.
    EXPECT_EQ(std::set<std::string>(offeredCommands.begin(), offeredCommands.end()), commands);
    EXPECT_EQ(std::set<std::string>(offeredOptions.begin(), offeredOptions.end()), options);
}

// Every choice offered is a value kv31ctl takes: the port, missing, is reached only after the
// values were checked (exit 4), while a value not offered is refused first (exit 1).
TEST_F(Completion, EveryChoiceOfferedIsAValueKv31ctlTakes)
{
    // This path is never created, so exit 4 (port failure) shows that kv31ctl accepted the value
    // and got as far as opening the port.
    const std::string missing = (s_dir / "no-such-port").string();
    for (const char* name : {"parity", "stop", "baud", "source2", "input-type1", "rate8", "display4", "sensor-type"}) {
        const std::vector<std::string> choices = Complete(std::string("kv31ctl set ") + name + " ");
        // An empty list would pass the loop below without checking anything.
        EXPECT_FALSE(choices.empty()) << name;
        for (const std::string& value : choices)
            EXPECT_EQ(Ctl({"--port", missing, "set", name, value}).exit, 4) << name << " " << value;
        // "x9" fits none of these values, so exit 1 here shows the refusal comes before the port
        // is opened.
        EXPECT_EQ(Ctl({"--port", missing, "set", name, "x9"}).exit, 1) << name;
    }
    for (const char* option : {"--parity", "--stop", "--unit", "--baud"}) {
        const std::vector<std::string> choices = Complete(std::string("kv31ctl ") + option + " ");
        EXPECT_FALSE(choices.empty()) << option;
        for (const std::string& value : choices)
            EXPECT_EQ(Ctl({"--port", missing, option, value, "get", "id"}).exit, 4) << option << " " << value;
        EXPECT_EQ(Ctl({"--port", missing, option, "x9", "get", "id"}).exit, 1) << option;
    }
}

} // namespace
