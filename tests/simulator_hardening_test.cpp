// The simulator under floods, oversized frames and bad arguments.
#include "frame_assembler.h"
#include "module.h"
#include "request.h"
#include "sim_process.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <termios.h>

namespace {

using namespace std::chrono_literals;
using Clock = FrameAssembler::Clock;

TEST(FrameAssembler, AGapFreeFloodIsBoundedAndDroppedThenTheNextFrameIsRead)
{
    FrameAssembler a;
    const Bytes chunk(1024, 0x00);
    const Clock::time_point t0{};
    int dropsStarted = 0;
    std::size_t most = 0;
    for (int i = 0; i < 10 * 1024; ++i) { // 10 MiB, a byte time apart at most
        dropsStarted += a.Add(chunk.data(), chunk.size(), t0 + std::chrono::microseconds(i));
        most = std::max(most, a.Buffered());
        ASSERT_FALSE(a.Take(t0 + std::chrono::microseconds(i), 10ms));
    }
    EXPECT_LE(most, modbus::kRtuMaxBytes);
    EXPECT_EQ(dropsStarted, 1) << "logged once";
    EXPECT_FALSE(a.Take(t0 + 1s, 10ms)) << "the oversized frame is dropped at the silence";
    const Bytes request = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    a.Add(request.data(), request.size(), t0 + 2s);
    EXPECT_EQ(a.Take(t0 + 2s + 10ms, 10ms), request) << "and the next frame is read again";
}

TEST(FrameAssembler, AValidRequestAtTheEndOfAnOversizedBurstIsNotAnswered)
{
    FrameAssembler a;
    Bytes burst(65536, 0xFF);
    const Bytes request = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    burst.insert(burst.end(), request.begin(), request.end());
    a.Add(burst.data(), burst.size(), Clock::time_point{});
    EXPECT_FALSE(a.Take(Clock::time_point{} + 1s, 10ms));
}

TEST(ModuleLimits, AFrameOfMoreThan256BytesIsNeverAnswered)
{
    Module module(ModuleConfig{}, [] { return std::int64_t{0}; });
    // 65544 bytes: its length read as 16 bits would be 8, and the first 8 bytes are a request.
    Bytes frame = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    ASSERT_TRUE(module.Handle(frame));
    frame.resize(65544, 0);
    EXPECT_FALSE(module.Handle(frame));
}

// ---- The program --------------------------------------------------------------------------

class SimProgram : public testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv31-simprog-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Opens the link raw at 9600 8N1.
    static int OpenLink(const std::filesystem::path& link)
    {
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B9600);
        ::tcsetattr(fd, TCSANOW, &tio);
        return fd;
    }

    static Bytes Exchange(int fd, const Bytes& request, std::size_t expect, int waitMs = kWatchdogMs)
    {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return {};
        Bytes reply;
        pollfd p{fd, POLLIN, 0};
        while (reply.size() < expect && ::poll(&p, 1, waitMs) > 0) {
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.insert(reply.end(), buf, buf + n);
        }
        return reply;
    }

    // The answer to a request sent right after a flood. A request that reaches the simulator
    // glued to bytes it has not read yet is part of their oversized frame and is dropped with
    // them; so it is sent again after each quiet spell until the simulator, caught up, answers.
    static Bytes ExchangeOnceCaughtUp(int fd, const Bytes& request, std::size_t expect)
    {
        Bytes reply;
        WaitFor([&] {
            reply = Exchange(fd, request, expect, 200);
            return reply.size() >= expect;
        });
        return reply;
    }
};

TEST_F(SimProgram, RefusesToReplaceAUsersFileAndTheSamePathTwice)
{
    const auto file = dir / "precious";
    std::ofstream(file) << "keep me";
    SimProcess overwrite({"--pty", file.string()});
    EXPECT_NE(overwrite.Wait(), 0);
    std::string content;
    std::getline(std::ifstream(file), content);
    EXPECT_EQ(content, "keep me");

    const auto other = dir / "other-link";
    std::filesystem::create_symlink(file, other);
    SimProcess relink({"--pty", other.string()});
    EXPECT_NE(relink.Wait(), 0);
    EXPECT_EQ(std::filesystem::read_symlink(other), file) << "a user's link stays";

    const auto link = dir / "COM1";
    SimProcess twice({"--pty", link.string(), "--pty", (dir / "." / "COM1").string() + ",silent"});
    EXPECT_NE(twice.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(SimProgram, DeviceMustBeATerminalAndNumbersAreDecimal)
{
    SimProcess notTty({"--device", "/dev/null"});
    EXPECT_NE(notTty.Wait(), 0);

    const auto link = dir / "COM1";
    SimProcess sim({"--pty", link.string() + ",addr=010"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(link); }));
    const int fd = OpenLink(link);
    const Bytes reply = Exchange(fd, kv31::RequestFrame(10, kv31::ReadHolding(kv31::kRegStationAddress)), 7);
    ::close(fd);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[0], 10) << "addr=010 is station 10";
    EXPECT_EQ(reply[4], 10);
}

TEST_F(SimProgram, AFloodKeepsMemoryFlatAndAClosedLogReaderDoesNotKillIt)
{
    int logPipe[2];
    ASSERT_EQ(::pipe(logPipe), 0);
    const auto link = dir / "COM1";
    SimProcess sim({"--pty", link.string()}, logPipe[1]);
    ::close(logPipe[1]);
    ::close(logPipe[0]); // nobody reads the log any more
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(link); }));
    const long before = RssKiB(sim.Pid());
    const int fd = OpenLink(link);
    const Bytes chunk(4096, 0x5A);
    for (int i = 0; i < 16 * 256; ++i) // 16 MiB without a pause
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // The dropped frame is logged into the closed pipe: the simulator must survive it. Its
    // answer to the next request comes only once it has read the whole flood, so its memory is
    // read after that answer.
    const Bytes reply = ExchangeOnceCaughtUp(fd, kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId)), 7);
    const long after = RssKiB(sim.Pid());
    ::close(fd);
    EXPECT_TRUE(sim.Running());
    EXPECT_EQ(reply.size(), 7u) << "it answers again after the flood";
    EXPECT_LT(after - before, 4 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "its link is removed";
}

} // namespace
