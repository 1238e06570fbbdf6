// Serial device locks and why a port did not open: lock files against other programs and
// other names of one device, over real pseudo-terminals.
#include "port_lock.h"
#include "port_map.h"
#include "pty_pair.h"
#include "qt_sio.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string AsciiPid(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A program that stays alive while a test needs a live PID that is not ours.
class LiveProgram {
public:
    LiveProgram()
    {
        const char* args[] = {"sleep", "30", nullptr};
        if (::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, const_cast<char**>(args), environ) != 0)
            m_pid = -1;
    }
    ~LiveProgram() { End(); }
    pid_t Pid() const { return m_pid; }
    void End()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

// A folder that is gone after the test.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/kv31-lock-XXXXXX";
        m_path = ::mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(LockFileName, NamesTheDeviceNodeBelowDev)
{
    EXPECT_EQ(LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
    EXPECT_EQ(LockFileName("/dev/pts/3"), "LCK..pts_3");
    EXPECT_EQ(LockFileName("/tmp/ttyV0"), "LCK.._tmp_ttyV0");
}

// ---- One lock file as others may have left it ----------------------------------------------

struct LockFileRow {
    const char* name;
    // The file's contents, given a live PID that is not ours and a dead one.
    std::function<std::string(pid_t live, pid_t dead)> contents;
    bool held;
    bool old = false; // last changed long ago
};

class LockFileVerdict : public testing::TestWithParam<LockFileRow> {
protected:
    TempDir dir;
    LiveProgram live;
    pid_t dead = -1;
    const std::string device = "/dev/ttyUSB7";
    std::string path;

    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        ASSERT_GT(live.Pid(), 0);
        LiveProgram ended;
        dead = ended.Pid();
        ended.End();
        path = dir.Path() + "/LCK..ttyUSB7";
        WriteFile(path, GetParam().contents(live.Pid(), dead));
        if (GetParam().old) {
            const timespec times[2] = {{1000, 0}, {1000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    }
};

TEST_P(LockFileVerdict, ALiveOwnersLockStaysAndAStaleOneIsTakenOver)
{
    PortLock lock(dir.Path());
    const std::string before = ReadFile(path);
    EXPECT_EQ(lock.HeldByOther(device), GetParam().held);
    EXPECT_EQ(lock.Acquire(device, device), !GetParam().held);
    if (GetParam().held) {
        EXPECT_EQ(ReadFile(path), before) << "another program's lock must not be touched";
        EXPECT_TRUE(lock.HeldFile().empty());
    } else {
        EXPECT_EQ(lock.HeldFile(), path);
        EXPECT_EQ(ReadFile(path), AsciiPid(::getpid()));
        lock.Release();
        EXPECT_FALSE(fs::exists(path));
    }
}

const LockFileRow kLockFiles[] = {
    {"LiveAscii", [](pid_t live, pid_t) { return AsciiPid(live); }, true},
    {"LiveAsciiLongAgo", [](pid_t live, pid_t) { return AsciiPid(live); }, true, true},
    {"LiveQtStyle", [](pid_t live, pid_t) { return std::to_string(live) + "\nkv31ctl\nhost\n"; }, true},
    {"LiveBinary", [](pid_t live, pid_t) { return std::string(reinterpret_cast<const char*>(&live), sizeof(int)); }, true},
    {"BeingWritten", [](pid_t, pid_t) { return std::string(); }, true},
    {"Dead", [](pid_t, pid_t dead) { return AsciiPid(dead); }, false},
    {"DeadBinary", [](pid_t, pid_t dead) { return std::string(reinterpret_cast<const char*>(&dead), sizeof(int)); }, false},
    {"LeftOverWithOurPid", [](pid_t, pid_t) { return AsciiPid(::getpid()); }, false},
    {"EmptyLongAgo", [](pid_t, pid_t) { return std::string(); }, false, true},
    {"GarbageLongAgo", [](pid_t, pid_t) { return std::string("no pid here\n"); }, false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, LockFileVerdict, testing::ValuesIn(kLockFiles),
                         [](const testing::TestParamInfo<LockFileRow>& row) { return std::string(row.param.name); });

TEST(PortLockTest, AFileSomeoneHoldsIsBusyWhateverPidItNames)
{
    TempDir dir;
    const std::string path = dir.Path() + "/LCK..ttyUSB7";
    LiveProgram ended;
    const pid_t dead = ended.Pid();
    ended.End();
    WriteFile(path, AsciiPid(dead));
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    PortLock lock(dir.Path());
    EXPECT_TRUE(lock.HeldByOther("/dev/ttyUSB7"));
    EXPECT_FALSE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
    EXPECT_EQ(ReadFile(path), AsciiPid(dead));
    ::close(holder);
    EXPECT_TRUE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
}

TEST(PortLockTest, NoDirectoryLocksNothing)
{
    PortLock lock;
    EXPECT_FALSE(lock.HeldByOther("/dev/ttyUSB7"));
    EXPECT_TRUE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
    EXPECT_TRUE(lock.HeldFile().empty());
}

// ---- Ports opened through QtSio --------------------------------------------------------------

// A pseudo-terminal reached through its own path and through a symbolic link to it.
class TwoNames : public testing::Test {
protected:
    PtyPair pty;
    TempDir links;
    std::string link;

    void SetUp() override
    {
        ASSERT_FALSE(links.Path().empty());
        link = links.Path() + "/ttyV0";
        ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
    }

    std::unique_ptr<QtSio> Sio(const std::string& device, const std::string& lockDir)
    {
        auto sio = std::make_unique<QtSio>(PortMap::Only({{1, device}}));
        sio->SetLockDirectory(lockDir);
        return sio;
    }

    // The first opener is refused nothing and loses nothing to the second, which gets in
    // once the first closed.
    void SecondOpenerOfOneDeviceWaitsForTheFirst(const std::string& first, const std::string& second, const std::string& lockDir)
    {
        auto a = Sio(first, lockDir);
        auto b = Sio(second, lockDir);
        ASSERT_EQ(a->sio_open(1), SIO_OK);
        const std::string lockFile = lockDir + "/" + LockFileName(pty.Path());
        EXPECT_TRUE(fs::exists(lockFile));
        EXPECT_NE(ReadFile(lockFile).find(std::to_string(::getpid())), std::string::npos);

        EXPECT_EQ(b->sio_open(1), SIO_OPENFAIL);
        const std::uint8_t bytes[] = {1, 3, 0, 0};
        EXPECT_EQ(a->sio_write(1, bytes, 4), 4);
        EXPECT_EQ(pty.Read(4).size(), 4u);

        EXPECT_EQ(a->sio_close(1), SIO_OK);
        EXPECT_FALSE(fs::exists(lockFile));
        EXPECT_EQ(b->sio_open(1), SIO_OK);
        EXPECT_TRUE(fs::exists(lockFile));
        b->sio_close(1);
        EXPECT_FALSE(fs::exists(lockFile));
    }
};

TEST_F(TwoNames, TheDevicePathFirstThenTheLink)
{
    TempDir locks;
    SecondOpenerOfOneDeviceWaitsForTheFirst(pty.Path(), link, locks.Path());
}

TEST_F(TwoNames, TheLinkFirstThenTheDevicePath)
{
    TempDir locks;
    SecondOpenerOfOneDeviceWaitsForTheFirst(link, pty.Path(), locks.Path());
}

TEST_F(TwoNames, ATerminalProgramsLockIsHonouredThroughEveryNameAndKept)
{
    TempDir locks;
    LiveProgram terminal;
    const std::string lockFile = locks.Path() + "/" + LockFileName(pty.Path());
    WriteFile(lockFile, AsciiPid(terminal.Pid()));
    for (const std::string& name : {pty.Path(), link}) {
        auto sio = Sio(name, locks.Path());
        EXPECT_EQ(sio->sio_open(1), SIO_OPENFAIL) << name;
    }
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(terminal.Pid()));

    // Once the program is gone its lock is stale and the port opens.
    terminal.End();
    auto sio = Sio(link, locks.Path());
    EXPECT_EQ(sio->sio_open(1), SIO_OK);
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(::getpid()));
}

// The machine's own lock directory, where Qt locks the given path under the same name as ours
// when that path is the device itself.
TEST_F(TwoNames, TheSystemLockDirectoryWorksAlongsideQtsOwnLocks)
{
    const std::string lockDir = DefaultLockDirectory();
    if (lockDir.empty())
        GTEST_SKIP() << "no writable lock directory here";
    EXPECT_TRUE(lockDir == "/run/lock" || lockDir == "/var/lock");
    {
        QtSio sio(PortMap::Only({{1, pty.Path()}}));
        ASSERT_EQ(sio.sio_open(1), SIO_OK) << "Qt's lock of the same name counts as ours";
    }
    SecondOpenerOfOneDeviceWaitsForTheFirst(pty.Path(), link, lockDir);
    SecondOpenerOfOneDeviceWaitsForTheFirst(link, pty.Path(), lockDir);

    // Qt alone would take a running terminal program's lock for stale and delete it.
    LiveProgram terminal;
    const std::string lockFile = lockDir + "/" + LockFileName(pty.Path());
    WriteFile(lockFile, AsciiPid(terminal.Pid()));
    QtSio sio(PortMap::Only({{1, pty.Path()}}));
    EXPECT_EQ(sio.sio_open(1), SIO_OPENFAIL);
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(terminal.Pid()));
    fs::remove(lockFile);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
