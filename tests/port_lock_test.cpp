// Serial device locks and why a port did not open: lock files against other programs and
// other names of one device, over real pseudo-terminals; what kind of file a port path is.
#include "port_access.h"
#include "port_lock.h"
#include "port_map.h"
#include "pty_pair.h"
#include "device_sio.h"
#include "wait_for.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include <thread>
#include <unistd.h>
#include <vector>

// Tests for serial-port lock files and for explaining why a port did not open, run against
// temporary folders, spawned sleep processes and real pseudo-terminals. PortLock and HolderOf are
// fed lock files in each form another program may leave: a live PID, a dead PID or our own PID, as
// ASCII, text lines or raw bytes, empty, old, or held by flock. DeviceSio opens one
// pseudo-terminal through its own path and through a symbolic link, and both names must meet at
// one lock file. ClassifyOpenFailure and the PortHint functions run on real paths and on a
// FileAccess made of stub lambdas. environ, declared here, passes the test's environment to each
// spawned sleep.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string. Binary mode keeps the bytes exact, so
// contents can be compared with what PortLock wrote.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Truncation makes each write replace what the path held before. Binary mode lets the raw PID
    // bytes of the binary rows through unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A symbolic link at `link` to `target`; a link that cannot be made fails the case that needs it.
std::string Link(const std::string& target, const std::string& link)
{
    // The link path is returned even when symlink fails, so the row still yields a path while the
    // EXPECT marks the case failed.
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
    return link;
}

// Right-aligns the PID in ten characters and adds a newline. For example, 4321 becomes six spaces,
// "4321" and a newline, 11 bytes in all, which fits in the 16-byte buffer. A taken-over lock is
// expected to hold exactly this text.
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
        // posix_spawnp searches PATH for sleep. On failure the PID stays -1, and the fixtures
        // ASSERT it is positive before relying on it.
        if (::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, const_cast<char**>(args), environ) != 0)
            m_pid = -1;
    }
    ~LiveProgram() { End(); }
    pid_t Pid() const { return m_pid; }
    // Kills the child and reaps it with waitpid, so the PID no longer names a running process.
    // That is how the tests get a dead PID.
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
        // mkdtemp fills in the XXXXXX in place. An empty path marks failure, and fixtures ASSERT
        // it is non-empty.
        m_path = ::mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        // The error_code overload keeps remove_all from throwing inside a destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Below /dev only the rest of the path is used; any other path is used whole. In both cases
// slashes become underscores, so "/dev/pts/3" gives "pts_3" and "/tmp/ttyV0" gives "_tmp_ttyV0".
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
    // The expected verdict: true means HeldByOther reports the file and Acquire refuses it.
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

    // Each row gets a live PID from a running sleep and a dead one from a sleep that was spawned
    // and then reaped.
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
            // Sets the access and modification times to 1000 seconds after the epoch. That makes
            // the file old, which is what decides the empty and garbage rows.
            const timespec times[2] = {{1000, 0}, {1000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    }
};

TEST_P(LockFileVerdict, ALiveOwnersLockStaysAndAStaleOneIsTakenOver)
{
    PortLock lock(dir.Path());
    // The contents are taken before any call, to prove later that a held lock was left byte for
    // byte.
    const std::string before = ReadFile(path);
    EXPECT_EQ(lock.HeldByOther(device), GetParam().held);
    EXPECT_EQ(lock.Acquire(device, device), !GetParam().held);
    if (GetParam().held) {
        EXPECT_EQ(ReadFile(path), before) << "another program's lock must not be touched";
        EXPECT_TRUE(lock.HeldFile().empty());
    } else {
        EXPECT_EQ(lock.HeldFile(), path);
        // A taken-over lock is rewritten with our own PID in the ten-character ASCII form. Release
        // must then delete the file.
        EXPECT_EQ(ReadFile(path), AsciiPid(::getpid()));
        lock.Release();
        EXPECT_FALSE(fs::exists(path));
    }
}

// A fresh empty file counts as held, since another program may still be writing it. The same empty
// file, or one with no PID, counts as stale only when old. A file naming our own PID is a leftover
// and is taken over. The binary rows hold a native-order int.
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
    // Holding an exclusive flock on the lock file must keep the port busy even though the file
    // names a dead PID. LOCK_EX is allowed on a read-only descriptor.
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    PortLock lock(dir.Path());
    EXPECT_TRUE(lock.HeldByOther("/dev/ttyUSB7"));
    EXPECT_FALSE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
    // The refused Acquire must not have rewritten the file.
    EXPECT_EQ(ReadFile(path), AsciiPid(dead));
    ::close(holder);
    // Once the holder's descriptor is closed, its flock is gone and the stale file is taken over.
    EXPECT_TRUE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
}

// Who holds a lock, as a busy port's message names it: the PID of the file and the program
// behind it, or nobody where the file names no one.
TEST(PortLockTest, TheHolderIsThePidOfTheFileAndItsProgram)
{
    TempDir dir;
    LiveProgram terminal;
    const std::string path = dir.Path() + "/LCK..ttyUSB7";
    WriteFile(path, AsciiPid(terminal.Pid()));
    // Assigned inside the polled lambda, so the failure message shows the last program name seen.
    LockHolder holder;
    // The program's name is the parent's until the child has started sleep.
    EXPECT_TRUE(WaitFor([&] { return (holder = HolderOf(dir.Path(), "/dev/ttyUSB7")).program == "sleep"; })) << holder.program;
    EXPECT_EQ(holder.pid, terminal.Pid());
    PortCheck busy{PortState::Busy, "/dev/ttyUSB7", ""};
    busy.holderPid = holder.pid;
    busy.holderProgram = holder.program;
    // The busy hint names both the holder's PID and its program.
    EXPECT_EQ(PortHintEn(busy), "/dev/ttyUSB7: busy: process " + std::to_string(terminal.Pid()) + " (sleep) holds it");

    struct Row {
        const char* name;
        std::string text; // the file's contents; none: no file
        bool file = true;
    };
    // std::remove clears the previous row's file first, and its error is ignored when no file
    // exists. A holder PID of 0 means nobody.
    for (const Row& row : {Row{"NoFile", "", false}, Row{"NoPid", "no pid here\n"}, Row{"Empty", ""}}) {
        SCOPED_TRACE(row.name);
        std::remove(path.c_str());
        if (row.file)
            WriteFile(path, row.text);
        EXPECT_EQ(HolderOf(dir.Path(), "/dev/ttyUSB7").pid, 0);
    }
    EXPECT_EQ(HolderOf("", "/dev/ttyUSB7").pid, 0) << "no lock directory, no holder";
    // With no holder filled in, the busy hint falls back to wording that names no process.
    EXPECT_EQ(PortHintEn(PortCheck{PortState::Busy, "/dev/ttyUSB7", ""}), "/dev/ttyUSB7: busy (another program holds it)");
}

TEST(PortLockTest, NoDirectoryLocksNothing)
{
    // A PortLock built without a directory locks nothing: it never reports another holder, always
    // acquires, and holds no file.
    PortLock lock;
    EXPECT_FALSE(lock.HeldByOther("/dev/ttyUSB7"));
    EXPECT_TRUE(lock.Acquire("/dev/ttyUSB7", "/dev/ttyUSB7"));
    EXPECT_TRUE(lock.HeldFile().empty());
}

// ---- Ports opened through DeviceSio -------------------------------------------------------------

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
        // Both names lead to the same pseudo-terminal, so a lock taken through one must be seen
        // through the other.
        ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
    }

    std::unique_ptr<DeviceSio> Sio(const std::string& device, const std::string& lockDir)
    {
        // The map holds only port 1, set to the given name. The lock directory is set before any
        // open.
        auto sio = std::make_unique<DeviceSio>(PortMap::Only({{1, device}}));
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
        // The lock file is named from the device path whatever name opened it. Checking it after
        // opening through the link proves that both names share one lock.
        const std::string lockFile = lockDir + "/" + LockFileName(pty.Path());
        EXPECT_TRUE(fs::exists(lockFile));
        EXPECT_NE(ReadFile(lockFile).find(std::to_string(::getpid())), std::string::npos);

        EXPECT_EQ(b->sio_open(1), SIO_OPENFAIL);
        // After b's failed open, writing through a and reading the bytes at the other end of the
        // pseudo-terminal shows a's port still works.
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

// Either name first, with the locks in a folder of the test's own and in the machine's lock
// directory.
struct OpenOrder {
    const char* name;
    bool linkFirst;
    bool systemDirectory;
};

class SecondOpener : public TwoNames, public testing::WithParamInterface<OpenOrder> {};

TEST_P(SecondOpener, ThroughTheOtherNameWaitsForTheFirst)
{
    TempDir locks;
    // DefaultLockDirectory returns empty where no writable lock directory exists, and the case is
    // then skipped rather than failed.
    const std::string lockDir = GetParam().systemDirectory ? DefaultLockDirectory() : locks.Path();
    if (lockDir.empty())
        GTEST_SKIP() << "no writable lock directory here";
    if (GetParam().linkFirst)
        SecondOpenerOfOneDeviceWaitsForTheFirst(link, pty.Path(), lockDir);
    else
        SecondOpenerOfOneDeviceWaitsForTheFirst(pty.Path(), link, lockDir);
}

INSTANTIATE_TEST_SUITE_P(Orders, SecondOpener,
                         testing::Values(OpenOrder{"DevicePathFirst", false, false}, OpenOrder{"LinkFirst", true, false},
                                         OpenOrder{"DevicePathFirstInTheSystemDirectory", false, true},
                                         OpenOrder{"LinkFirstInTheSystemDirectory", true, true}),
                         [](const testing::TestParamInfo<OpenOrder>& p) { return std::string(p.param.name); });

TEST_F(TwoNames, ATerminalProgramsLockIsHonouredThroughEveryNameAndKept)
{
    TempDir locks;
    LiveProgram terminal;
    const std::string lockFile = locks.Path() + "/" + LockFileName(pty.Path());
    // A live sleep's PID stands in for a terminal program that holds the port.
    WriteFile(lockFile, AsciiPid(terminal.Pid()));
    for (const std::string& name : {pty.Path(), link}) {
        auto sio = Sio(name, locks.Path());
        EXPECT_EQ(sio->sio_open(1), SIO_OPENFAIL) << name;
    }
    // Refused opens, through either name, leave the other program's lock as it was.
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(terminal.Pid()));

    // Once the program is gone its lock is stale and the port opens.
    terminal.End();
    auto sio = Sio(link, locks.Path());
    EXPECT_EQ(sio->sio_open(1), SIO_OK);
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(::getpid()));
}

// The machine's own lock directory: a port opens there, and a running terminal program's lock
// in it keeps the port closed and is left as it was.
TEST_F(TwoNames, TheSystemLockDirectoryLocksAndHonoursAProgramsLock)
{
    const std::string lockDir = DefaultLockDirectory();
    if (lockDir.empty())
        GTEST_SKIP() << "no writable lock directory here";
    // The machine's lock directory is expected to be one of these two paths.
    EXPECT_TRUE(lockDir == "/run/lock" || lockDir == "/var/lock");
    {
        DeviceSio sio(PortMap::Only({{1, pty.Path()}}));
        ASSERT_EQ(sio.sio_open(1), SIO_OK);
    }

    LiveProgram terminal;
    const std::string lockFile = lockDir + "/" + LockFileName(pty.Path());
    WriteFile(lockFile, AsciiPid(terminal.Pid()));
    DeviceSio sio(PortMap::Only({{1, pty.Path()}}));
    EXPECT_EQ(sio.sio_open(1), SIO_OPENFAIL);
    EXPECT_EQ(ReadFile(lockFile), AsciiPid(terminal.Pid()));
    // This lock lives in the machine's shared directory, not under a TempDir, so it is deleted by
    // hand.
    fs::remove(lockFile);
}

// ---- Why a port did not open -----------------------------------------------------------------

struct PathRow {
    const char* name;
    // Makes the path to classify inside a scratch folder (with a pseudo-terminal at hand).
    std::function<std::string(const std::string& dir, const PtyPair& pty)> make;
    PortState state;
};

class Classify : public testing::TestWithParam<PathRow> {
protected:
    TempDir dir;
    PtyPair pty;
};

TEST_P(Classify, SaysWhatKindOfFileKeptThePortFromOpening)
{
    const std::string path = GetParam().make(dir.Path(), pty);
    const PortCheck check = ClassifyOpenFailure(path);
    EXPECT_EQ(check.state, GetParam().state) << path;
    // Only the NotSerial rows check the English and Chinese message texts.
    if (check.state == PortState::NotSerial) {
        EXPECT_EQ(PortHintEn(check), path + ": not a serial port");
        EXPECT_EQ(PortHintZh(check), path + " 不是串口。");
    }
}

// A link is classified by what it points to. A link to a plain file is NotSerial, and a dangling
// link is Missing like an absent path.
const PathRow kPaths[] = {
    {"RegularFile", [](const std::string& d, const PtyPair&) { WriteFile(d + "/file", "x"); return d + "/file"; }, PortState::NotSerial},
    {"Folder", [](const std::string& d, const PtyPair&) { return d; }, PortState::NotSerial},
    {"DevNull", [](const std::string&, const PtyPair&) { return std::string("/dev/null"); }, PortState::NotSerial},
    {"Fifo", [](const std::string& d, const PtyPair&) {
         EXPECT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0) << std::strerror(errno);
         return d + "/fifo";
     }, PortState::NotSerial},
    {"LinkToAFile", [](const std::string& d, const PtyPair&) {
         WriteFile(d + "/file", "x");
         return Link(d + "/file", d + "/link");
     }, PortState::NotSerial},
    // A pseudo-terminal is a port; one that opens for us but not for the tool is held.
    {"PseudoTerminal", [](const std::string&, const PtyPair& pty) { return pty.Path(); }, PortState::Busy},
    {"LinkToAPseudoTerminal", [](const std::string& d, const PtyPair& pty) { return Link(pty.Path(), d + "/ttyV0"); },
     PortState::Busy},
    {"Missing", [](const std::string& d, const PtyPair&) { return d + "/ttyUSB9"; }, PortState::Missing},
    {"DanglingLink", [](const std::string& d, const PtyPair&) { return Link(d + "/gone", d + "/ttyV1"); },
     PortState::Missing},
};

INSTANTIATE_TEST_SUITE_P(Paths, Classify, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathRow>& row) { return std::string(row.param.name); });

struct PermissionRow {
    const char* name;
    std::string group;
    bool groupMayReadWrite;
    bool adminOnly;
};

class PermissionHint : public testing::TestWithParam<PermissionRow> {};

TEST_P(PermissionHint, NamesAGroupToJoinOnlyWhenJoiningHelps)
{
    // The stubs report a file that exists, that we cannot read or write, and whose serial kind is
    // unknown (an empty optional). ClassifyOpenFailure therefore lands on NoPermission, and only
    // the group name and group mode bits vary by row.
    FileAccess fs;
    fs.exists = [](const std::string&) { return true; };
    fs.canReadWrite = [](const std::string&) { return false; };
    fs.group = [](const std::string&) { return GetParam().group; };
    fs.isSerial = [](const std::string&) { return std::optional<bool>(); };
    fs.groupMayReadWrite = [](const std::string&) { return GetParam().groupMayReadWrite; };
    const PortCheck check = ClassifyOpenFailure("/dev/ttyS0", fs);
    ASSERT_EQ(check.state, PortState::NoPermission);
    EXPECT_EQ(check.adminOnly, GetParam().adminOnly);
    const std::string en = PortHintEn(check);
    const std::string zh = PortHintZh(check);
    EXPECT_EQ(en, PermissionHintEn(check));
    EXPECT_EQ(zh, PermissionHintZh(check));
    // rfind with position 0 returns 0 only when the message starts with this prefix.
    EXPECT_EQ(en.rfind("no permission to open /dev/ttyS0: ", 0), 0u) << en;
    EXPECT_EQ(zh.rfind("没有权限打开 /dev/ttyS0：", 0), 0u) << zh;
    // In the rows, adminOnly holds when the group is root or the group may only read, where
    // joining the group would not help. The hint must then leave out usermod and name the
    // administrator instead.
    if (GetParam().adminOnly) {
        EXPECT_EQ(en.find("usermod"), std::string::npos) << en;
        EXPECT_EQ(zh.find("usermod"), std::string::npos) << zh;
        EXPECT_NE(en.find("only the administrator"), std::string::npos) << en;
        EXPECT_NE(zh.find("只有管理员"), std::string::npos) << zh;
    } else {
        EXPECT_NE(en.find("usermod -aG " + GetParam().group + " "), std::string::npos) << en;
        EXPECT_NE(zh.find("usermod -aG " + GetParam().group + " "), std::string::npos) << zh;
    }
}

// The third field is whether the group may read and write; the fourth is the expected adminOnly.
const PermissionRow kPermissions[] = {
    {"DialoutMayReadWrite", "dialout", true, false},
    {"UucpMayReadWrite", "uucp", true, false},
    {"OwnedByRoot", "root", true, true},
    {"GroupMayOnlyRead", "dialout", false, true},
};

INSTANTIATE_TEST_SUITE_P(Groups, PermissionHint, testing::ValuesIn(kPermissions),
                         [](const testing::TestParamInfo<PermissionRow>& row) { return std::string(row.param.name); });

TEST(PermissionHintSystem, ReadsTheGroupsModeBitsOfTheRealFile)
{
    TempDir dir;
    const std::string path = dir.Path() + "/ttyV0";
    WriteFile(path, "");
    const FileAccess fs = FileAccess::System();
    ::chmod(path.c_str(), 0660);
    EXPECT_TRUE(fs.groupMayReadWrite(path));
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(fs.groupMayReadWrite(path));
    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(fs.groupMayReadWrite(path));
}

// kv31ctl scan classifies ports from several threads at once: each must get its own file's
// group name, not one another thread just looked up.
TEST(GroupName, IsRightWhileOtherThreadsLookUpOtherGroups)
{
    TempDir dir;
    // Each file's group is set by numeric gid, and the expected name is what the system's group
    // database gives for it. Setting owner 0 with chown needs privileges, and the ASSERT stops the
    // case where it fails.
    const std::vector<std::pair<gid_t, std::string>> groups = {{0, "root"}, {5, "tty"}, {20, "dialout"}, {1, "daemon"}};
    for (const auto& [gid, name] : groups) {
        const std::string path = dir.Path() + "/" + name;
        WriteFile(path, "");
        ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
    }
    const FileAccess fs = FileAccess::System();
    std::vector<int> wrong(groups.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < groups.size(); ++t) {
        // Each thread repeats the lookup 2000 times and counts mismatches in its own slot of
        // wrong, so the threads share no counter.
        threads.emplace_back([&, t] {
            const std::string path = dir.Path() + "/" + groups[t].second;
            for (int i = 0; i < 2000; ++i)
                wrong[t] += fs.group(path) != groups[t].second;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < groups.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << groups[t].second;
}

} // namespace

// The Qt application object lives for the whole run. It is built from the arguments before
// InitGoogleTest takes out its own flags.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
