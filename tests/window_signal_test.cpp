// The window's end on a signal (a logout, a shutdown, kill, Ctrl-C): the signal watch on its
// own, then kv31tool's own main() (driven by tool_driver.cpp) against the simulated module on a
// pseudo-terminal, which must close the port, release the device's locks and leave every line
// in its log file, as when its window is closed.
#include "port_lock.h"
#include "run_program.h"
#include "sim_harness.h"
#include "signal_watch.h"
#include "test_paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One signal under test, with the name that labels its test case.
struct SignalCase {
    const char* name;
    int signal;
};
// googletest calls this to print a parameter, so a failure shows the case's name rather than its
// raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}
// The three signals each test suite covers; DrivenTool also resets exactly these to their defaults
// in the child it starts.
const SignalCase kSignals[] = {{"Terminate", SIGTERM}, {"Interrupt", SIGINT}, {"Hangup", SIGHUP}};

// ---- The watch ---------------------------------------------------------------------------------

class Watch : public testing::TestWithParam<SignalCase> {};

// raise() delivers the signal to this thread before it returns, so the check that called is still
// 0 shows the callback waits for the event loop. The check on sa_handler afterwards shows that the
// watch has put the default action back after the first delivery.
TEST_P(Watch, TurnsTheSignalIntoACallInTheEventLoopOnce)
{
    const int signal = GetParam().signal;
    int called = 0;
    QEventLoop loop;
    const SignalWatch watch({signal}, [&](int arrived) {
        called = arrived;
        loop.quit();
    });
    ASSERT_EQ(watch.Watched(), std::vector<int>{signal});
    ::raise(signal);
    EXPECT_EQ(called, 0) << "not in the handler: in the event loop";
    loop.exec();
    EXPECT_EQ(called, signal);
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second one ends the program at once";
}

INSTANTIATE_TEST_SUITE_P(Signals, Watch, testing::ValuesIn(kSignals), [](const auto& p) { return std::string(p.param.name); });

// SIGHUP is set to ignored before the watch is made, and the previous action is kept in hupBefore
// and put back at the end so later tests see SIGHUP as it was.
TEST(WatchSetUp, ASignalIgnoredAtStartStaysIgnoredAndThePreviousHandlersComeBack)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction hupBefore {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hupBefore), 0);
    {
        // SIGHUP, ignored at start, must be left out of Watched() and keep SIG_IGN, while SIGTERM
        // is taken.
        const SignalWatch watch({SIGHUP, SIGTERM}, [](int) {});
        EXPECT_EQ(watch.Watched(), std::vector<int>{SIGTERM}) << "as under nohup";
        struct sigaction hup {};
        ::sigaction(SIGHUP, nullptr, &hup);
        EXPECT_EQ(hup.sa_handler, SIG_IGN);
    }
    // Once the watch's scope ends, SIGTERM must be back to the default action it had before the
    // watch.
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    EXPECT_EQ(term.sa_handler, SIG_DFL);
    ::sigaction(SIGHUP, &hupBefore, nullptr);
}

// ---- The program -------------------------------------------------------------------------------

// kv31tool_driven in the background, its stdout on a pipe read line by line.
class DrivenTool {
public:
    // If pipe() fails, both m_out and m_pid stay -1, so Line() returns empty at once. The child
    // writes stdout into the pipe, stderr into errPath (truncated), and reads stdin from
    // /dev/null.
    DrivenTool(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& errPath)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_out = out[0];
        std::vector<std::string> envs = Environment(env), words = CommandLine(KV31TOOL_DRIVEN_PATH, std::move(args));
        const std::vector<char*> argv = CStrings(words), envp = CStrings(envs);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child closes its copy of the read end; the parent closes the write end after the
        // spawn, so the read end reaches end of file only when the child's stdout closes.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The signals at their defaults, whatever the test runner left ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const SignalCase& c : kSignals)
            sigaddset(&defaults, c.signal);
        sigset_t none;
        sigemptyset(&none);
        // POSIX_SPAWN_SETSIGDEF gives the three signals SIG_DFL in the child, and the empty mask
        // keeps them from staying blocked there.
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (posix_spawn(&m_pid, KV31TOOL_DRIVEN_PATH, &actions, &attr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }
    // A child that was never waited for is killed and reaped here, so a failed assertion leaves no
    // process running.
    ~DrivenTool()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    DrivenTool(const DrivenTool&) = delete;
    DrivenTool& operator=(const DrivenTool&) = delete;

    // The next line it prints; empty once its output ends.
    std::string Line()
    {
        std::string line;
        char c = 0;
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // Waits for its end: the wait status.
    int Wait()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_ended = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ended = false;
};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ProgramCase {
    const char* name;
    int signal;
    bool underABox; // a message box is open when the signal comes
};
void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}
class ProgramEnd : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramEnd, ClosesThePortReleasesItsLocksAndLeavesEveryLineLogged)
{
    SimHarness sim;
    QTemporaryDir dir;
    const std::string home = dir.path().toStdString();
    const std::string log = home + "/traffic.log";
    const std::string err = home + "/stderr.txt";
    DrivenTool tool({"--lang", "en", "--log", log},
                    {"QT_QPA_PLATFORM=offscreen", "KV31_PORTS=1=" + sim.Link(), "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                     std::string("KV31_DRIVE_BOX=") + (GetParam().underABox ? "1" : "0")},
                    err);
    // "ready" and, with a box, "box" are the lines the driven tool prints. Its stderr is added to
    // the failure message.
    ASSERT_EQ(tool.Line(), "ready") << ReadFile(err);
    if (GetParam().underABox) {
        ASSERT_EQ(tool.Line(), "box") << ReadFile(err);
    }

    // Ours on the device the link leads to, and Qt's on the link's own name.
    const std::string device = ResolveDevicePath(sim.Link());
    // Every lock file present before the signal is recorded, for each of the two directories and
    // each of the two names, so each one can be checked as gone afterwards.
    std::vector<std::string> locks;
    for (const std::string& lockDir : {DefaultLockDirectory(), std::string("/var/lock")}) {
        for (const std::string& name : {LockFileName(device), LockFileName(sim.Link())}) {
            if (!lockDir.empty() && std::filesystem::exists(lockDir + "/" + name))
                locks.push_back(lockDir + "/" + name);
        }
    }
    ASSERT_FALSE(DefaultLockDirectory().empty()) << "no lock directory to look in";
    // This lock is required to exist; the ones found only under /var/lock or by the link's name
    // are not.
    ASSERT_TRUE(std::filesystem::exists(DefaultLockDirectory() + "/" + LockFileName(device))) << "the open port holds its lock";

    tool.Signal(GetParam().signal);
    // The read end reaches end of file only when the child's stdout closes, and that happens when
    // the child ends.
    EXPECT_EQ(tool.Line(), "") << "its output ends";
    const int status = tool.Wait();
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "; " << ReadFile(err);
    // The tool must exit normally with the shell's code for a death by that signal. For SIGTERM
    // (15) this is 128 + 15 = 143.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + GetParam().signal) << "as a death by the signal reads";
    for (const std::string& lock : locks)
        EXPECT_FALSE(std::filesystem::exists(lock)) << lock;

    // Each log line starts with a stamp: a four-digit year, month and day, then hours, minutes,
    // seconds and three millisecond digits, then a space.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    // The whole log must match: a Sent line and the request frame, then a Received line and the
    // reply frame, each stamped, with nothing else.
    EXPECT_TRUE(std::regex_match(ReadFile(log), std::regex(stamp + "Sent: \n" + stamp + "01 03 00 21 00 01 D4 00\n" + stamp
                                                           + "Received: \n" + stamp + "01 03 02 3A 7C AB 05\n")))
        << ReadFile(log);
}

// Only SIGTERM is also tried while a message box is open.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramEnd,
                         testing::Values(ProgramCase{"Terminate", SIGTERM, false}, ProgramCase{"Interrupt", SIGINT, false},
                                         ProgramCase{"Hangup", SIGHUP, false}, ProgramCase{"TerminateUnderAMessageBox", SIGTERM, true}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
