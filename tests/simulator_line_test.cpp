// The simulator's line timing: when reply bytes reach the reader (paced, split, chunked) and
// how much silence ends a request, first as a schedule and then as a reader on the
// pseudo-terminal sees it.
#include "frame_assembler.h"
#include "line_timing.h"
#include "module.h"
#include "request.h"
#include "sim_harness.h"
#include "sim_process.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <thread>

namespace {

using std::chrono::milliseconds;

// ---- The schedule ---------------------------------------------------------------------------

struct PieceAt {
    double us; // due, microseconds after the reply starts on the line
    std::size_t size;
};

struct ScheduleCase {
    const char* name;
    line::ReplyTiming timing;
    std::vector<PieceAt> pieces; // of a 7-byte reply
};

line::ReplyTiming Timing(bool paced, int rate, std::size_t splitAt = 0, int splitGapMs = 0, std::size_t chunk = 0, int chunkGapMs = 0)
{
    return {paced, rate, splitAt, milliseconds(splitGapMs), chunk, milliseconds(chunkGapMs)};
}

class ReplySchedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ReplySchedule, PiecesAreDueWhenTheirBytesHaveCrossedTheLine)
{
    const Bytes reply{1, 2, 3, 4, 5, 6, 7};
    const line::Clock::time_point start{};
    const line::Schedule s = line::ScheduleReply(reply, start, GetParam().timing);
    ASSERT_EQ(s.pieces.size(), GetParam().pieces.size());
    Bytes joined;
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
        const double us = std::chrono::duration<double, std::micro>(s.pieces[i].due - start).count();
        EXPECT_NEAR(us, GetParam().pieces[i].us, 2.0) << "piece " << i;
        EXPECT_EQ(s.pieces[i].bytes.size(), GetParam().pieces[i].size) << "piece " << i;
        joined.insert(joined.end(), s.pieces[i].bytes.begin(), s.pieces[i].bytes.end());
    }
    EXPECT_EQ(joined, reply);
}

// At 9600 a character takes 1145.83 us, at 1200 9166.67 us, at 115200 95.49 us.
INSTANTIATE_TEST_SUITE_P(
    Timing, ReplySchedule,
    testing::Values(
        ScheduleCase{"InstantIsOnePiece", Timing(false, 9600), {{0, 7}}},
        ScheduleCase{"PacedAt9600",
                     Timing(true, 9600),
                     {{1146, 1}, {2292, 1}, {3437, 1}, {4583, 1}, {5729, 1}, {6875, 1}, {8021, 1}}},
        ScheduleCase{"InstantSplitKeepsItsGap", Timing(false, 9600, 3, 20), {{0, 3}, {20000, 4}}},
        ScheduleCase{"PacedSplitPausesTheLine",
                     Timing(true, 9600, 5, 20),
                     {{1146, 1}, {2292, 1}, {3437, 1}, {4583, 1}, {5729, 1}, {26875, 1}, {28021, 1}}},
        ScheduleCase{"InstantChunks", Timing(false, 9600, 0, 0, 3, 20), {{0, 3}, {20000, 3}, {40000, 1}}},
        ScheduleCase{"ChunksAt115200FollowTheTimer", Timing(true, 115200, 0, 0, 3, 20), {{286, 3}, {20000, 3}, {40000, 1}}},
        ScheduleCase{"ChunksAt1200WaitForTheLine", Timing(true, 1200, 0, 0, 3, 20), {{27500, 3}, {55000, 3}, {64167, 1}}},
        ScheduleCase{"ChunksAfterASplitWaitForThePause", Timing(false, 9600, 4, 50, 3, 20), {{0, 3}, {50000, 3}, {50000, 1}}}),
    [](const testing::TestParamInfo<ScheduleCase>& row) { return std::string(row.param.name); });

// A request in two parts with a pause between, as the server sees it: it looks at the line as
// bytes come and once the silence after the last byte has lasted 3.5 characters.
struct GapCase {
    const char* name;
    int rate;
    double pauseChars; // between the first 3 bytes and the rest, in character times
    bool heardAsOne;
};

class RequestSchedule : public testing::TestWithParam<GapCase> {};

TEST_P(RequestSchedule, APauseEndsTheFrameOnlyFromThreeAndAHalfCharacters)
{
    const GapCase& c = GetParam();
    const Bytes request = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));
    const line::Clock::duration gap = kv31::FrameGap(c.rate);
    const auto pause = std::chrono::duration_cast<line::Clock::duration>(kv31::LineTime(c.rate) * c.pauseChars);
    const line::Clock::time_point start{};
    FrameAssembler assembler;
    std::vector<Bytes> frames;
    const auto look = [&](line::Clock::time_point at) {
        if (std::optional<Bytes> frame = assembler.Take(at, gap))
            frames.push_back(*frame);
    };
    assembler.Add(request.data(), 3, start);
    if (gap <= pause)
        look(start + gap);
    assembler.Add(request.data() + 3, request.size() - 3, start + pause);
    look(start + pause);
    look(start + pause + gap);
    if (c.heardAsOne) {
        EXPECT_EQ(frames, std::vector<Bytes>{request});
    } else {
        EXPECT_EQ(frames, (std::vector<Bytes>{Bytes(request.begin(), request.begin() + 3), Bytes(request.begin() + 3, request.end())}));
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, RequestSchedule,
                         testing::Values(GapCase{"JustUnderAt1200", 1200, 3.4, true}, GapCase{"JustOverAt1200", 1200, 3.6, false},
                                         GapCase{"JustUnderAt9600", 9600, 3.4, true}, GapCase{"JustOverAt9600", 9600, 3.6, false},
                                         GapCase{"JustUnderAt115200", 115200, 3.4, true}, GapCase{"JustOverAt115200", 115200, 3.6, false}),
                         [](const testing::TestParamInfo<GapCase>& row) { return std::string(row.param.name); });

// ---- On a pseudo-terminal -----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

speed_t SpeedCode(int rate)
{
    switch (rate) {
    case 1200:
        return B1200;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

std::uint16_t BaudCode(int rate)
{
    switch (rate) {
    case 1200:
        return 2;
    case 115200:
        return 11;
    default:
        return 5;
    }
}

// The tool's end of the link, raw at `rate`.
class Line {
public:
    Line(const std::string& link, int rate)
        : m_fd(::open(link.c_str(), O_RDWR | O_NOCTTY))
    {
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, SpeedCode(rate));
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~Line() { ::close(m_fd); }
    bool Ok() const { return m_fd >= 0; }

    bool Write(const Bytes& bytes) { return ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }

    struct Arrival {
        Clock::time_point at;
        Bytes bytes;
    };
    // Each read as it came, until `count` bytes or `quietMs` without any.
    std::vector<Arrival> Read(std::size_t count, int quietMs = kWatchdogMs)
    {
        std::vector<Arrival> reads;
        std::size_t total = 0;
        pollfd p{m_fd, POLLIN, 0};
        while (total < count && ::poll(&p, 1, quietMs) > 0) {
            std::uint8_t buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reads.push_back({Clock::now(), Bytes(buf, buf + n)});
            total += static_cast<std::size_t>(n);
        }
        return reads;
    }

private:
    int m_fd;
};

Bytes Joined(const std::vector<Line::Arrival>& reads)
{
    Bytes all;
    for (const auto& r : reads)
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    return all;
}

double MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

const Bytes kRequest = kv31::RequestFrame(1, kv31::ReadHolding(kv31::kRegId));

Bytes ExpectedReply()
{
    Module module(ModuleConfig{}, [] { return std::int64_t{0}; });
    return module.Handle(kRequest).value_or(Bytes{});
}

// Real time on a busy machine: a late reader or a late wake-up can blur one try, so the
// behaviour has to show in one of a few.
template <class Try>
testing::AssertionResult InOneOf(int tries, Try attempt)
{
    testing::AssertionResult result = attempt();
    for (int i = 1; i < tries && !result; ++i)
        result = attempt();
    return result;
}

// The simulator's own use of the rule, at the module's rate: the silence is measured from when
// it read the request, so a loaded machine can only make the reply later, never sooner.
TEST(RequestEnd, TheReplyComesNoSoonerThanTheSilenceAndItsFirstCharacter)
{
    ModuleConfig config;
    config.baudCode = BaudCode(1200); // 3.5 characters: 32 ms; one: 9.2 ms
    SimHarness sim(config);
    Line line(sim.Link(), 1200);
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE(line.Ok() && line.Write(kRequest));
    const auto reads = line.Read(ExpectedReply().size(), kWatchdogMs);
    ASSERT_EQ(Joined(reads), ExpectedReply());
    // 4.5 characters are 41 ms; a frame ended by a shorter silence (the 10 ms floor, or 3.5
    // characters at 9600) would bring the first byte within 20 ms.
    const double characterMs = 11 * 1000.0 / 1200;
    EXPECT_GE(MsBetween(before, reads.front().at), 4 * characterMs) << "the first byte came too soon";
}

// Pauses inside a request on a real pseudo-terminal, each far from the silence that decides:
// a late reader or wake-up could still blur one try, so the behaviour has to show in one of a
// few. The floor is raised to 200 ms, so that it tells apart the silences of --instant and of
// the line's own rate.
struct PauseCase {
    const char* name;
    int rate;
    int pauseMs; // between the request's first 3 bytes and the rest
    bool instant;
    bool heardAsOne;
};

class RequestWithAPause : public testing::TestWithParam<PauseCase> {};

TEST_P(RequestWithAPause, EndsTheFrameByTheSilenceOfItsMode)
{
    const PauseCase& c = GetParam();
    EXPECT_TRUE(InOneOf(3, [&]() -> testing::AssertionResult {
        ModuleConfig config;
        config.baudCode = BaudCode(c.rate);
        Knobs knobs;
        knobs.instant = c.instant;
        knobs.ptyGapFloorMs = 200;
        SimHarness sim(config, knobs);
        Line line(sim.Link(), c.rate);
        if (!line.Ok() || !line.Write(Bytes(kRequest.begin(), kRequest.begin() + 3)))
            return testing::AssertionFailure() << "cannot write to " << sim.Link();
        std::this_thread::sleep_for(milliseconds(c.pauseMs));
        line.Write(Bytes(kRequest.begin() + 3, kRequest.end()));
        // Heard as one, the reply comes; heard as two, neither part is answered and 300 ms of
        // silence (more than the floor) say so.
        const Bytes reply = Joined(line.Read(ExpectedReply().size(), c.heardAsOne ? kWatchdogMs : 300));

        const std::string log = sim.LogText();
        std::size_t frames = 0;
        for (std::size_t at = 0; (at = log.find(" RX: ", at)) != std::string::npos; ++at)
            ++frames;
        if (c.heardAsOne ? reply == ExpectedReply() && frames == 1 : reply.empty() && frames == 2)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << (c.heardAsOne ? "not heard as one frame and answered"
                                                            : "not heard as two frames, or answered")
                                           << "; " << reply.size() << " bytes of reply; log:\n"
                                           << log;
    }));
}

// 3.5 characters: 4 ms at 9600, 0.33 ms at 115200; --instant waits for the floor.
INSTANTIATE_TEST_SUITE_P(
    Gaps, RequestWithAPause,
    testing::Values(PauseCase{"LongPauseAt9600", 9600, 100, false, false},
                    PauseCase{"PauseWithinTheFloorAt115200", 115200, 50, false, false},
                    PauseCase{"PauseWithinTheFloorAt115200Instant", 115200, 20, true, true}),
    [](const testing::TestParamInfo<PauseCase>& row) { return std::string(row.param.name); });

// The program itself, so its options are covered with the behaviour they switch on.
class LineProgram : public testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv31-simline-" + std::to_string(::getpid()));
    std::filesystem::path link = dir / "COM1";
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool WaitForLink() const
    {
        return WaitFor([this] { return std::filesystem::exists(link); });
    }
    // Sends one request; each read of the reply, and when the request began to be written
    // (nothing can answer before that).
    std::vector<Line::Arrival> Exchange(int rate, Clock::time_point& sent)
    {
        Line line(link.string(), rate);
        sent = Clock::now();
        if (!line.Ok() || !line.Write(kRequest))
            return {};
        return line.Read(ExpectedReply().size());
    }
};

TEST_F(LineProgram, ChunkedRepliesArriveInPiecesTheGapApart)
{
    SimProcess sim({"--pty", link.string(), "--chunk", "3", "--chunk-gap", "20"});
    ASSERT_TRUE(WaitForLink());
    // Due 3.4 ms (its 3 characters at 9600), 20 ms and 40 ms after the request ended.
    EXPECT_TRUE(InOneOf(3, [&]() -> testing::AssertionResult {
        Clock::time_point sent;
        const auto reads = Exchange(9600, sent);
        if (Joined(reads) != ExpectedReply())
            return testing::AssertionFailure() << "no whole reply";
        if (reads.size() != 3 || reads[0].bytes.size() != 3 || reads[1].bytes.size() != 3)
            return testing::AssertionFailure() << "not in pieces of 3, 3 and 1: " << reads.size() << " reads";
        for (std::size_t k = 0; k < reads.size(); ++k) {
            const double ms = MsBetween(sent, reads[k].at);
            if (ms < 20.0 * static_cast<double>(k))
                return testing::AssertionFailure() << "piece " << k << " after " << ms << " ms";
            if (k > 0 && MsBetween(reads[k - 1].at, reads[k].at) < 12.0)
                return testing::AssertionFailure() << "piece " << k << " only " << MsBetween(reads[k - 1].at, reads[k].at)
                                                   << " ms after the one before";
        }
        return testing::AssertionSuccess();
    }));
}

TEST_F(LineProgram, RepliesTakeTheirCharacterTimeUnlessInstant)
{
    const std::string port = link.string() + ",baud=2"; // 1200: 9.2 ms a character
    {
        SimProcess sim({"--pty", port});
        ASSERT_TRUE(WaitForLink());
        EXPECT_TRUE(InOneOf(3, [&]() -> testing::AssertionResult {
            Clock::time_point sent;
            const auto reads = Exchange(1200, sent);
            if (Joined(reads) != ExpectedReply())
                return testing::AssertionFailure() << "no whole reply";
            // 7 characters after 3.5 of silence: 96 ms; the last 6 alone take 55 ms.
            const double total = MsBetween(sent, reads.back().at);
            const double span = MsBetween(reads.front().at, reads.back().at);
            if (total < 55.0 || span < 45.0 || reads.size() < 4)
                return testing::AssertionFailure() << "last byte after " << total << " ms, " << span
                                                   << " ms after the first, in " << reads.size() << " reads";
            return testing::AssertionSuccess();
        }));
    }
    std::filesystem::remove(link);
    {
        SimProcess sim({"--pty", port, "--instant"});
        ASSERT_TRUE(WaitForLink());
        Clock::time_point sent;
        const auto reads = Exchange(1200, sent);
        ASSERT_EQ(Joined(reads), ExpectedReply());
        EXPECT_EQ(reads.size(), 1u) << "one write";
    }
}

TEST_F(LineProgram, ChunkOptionsAreChecked)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--chunk", "256"}, {"--chunk", "-1"}, {"--chunk-gap", "60001"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--pty", link.string()});
        SimProcess sim(all);
        EXPECT_EQ(sim.Wait(), 2) << args[0] << ' ' << args[1];
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
}

} // namespace
