// The auto-detection engine over a fake port library, with both timers on a simulated clock.
#include "cautocomm.h"
#include "fake_sio.h"
#include "line_settings.h"
#include "request.h"
#include "serial_rates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A timer on the test's clock: due one interval after it was (re)started.
class ClockedTimer : public Timer {
public:
    // The timer holds a reference to the fixture's clock, so `now` must outlive it. `now` is
    // declared before the timers for that reason.
    explicit ClockedTimer(const std::uint32_t& now) : m_now(now) {}
    std::uint32_t due = 0;

protected:
    // Recomputes the due time from the current clock whenever the timer is applied while enabled;
    // a disabled timer keeps its old due time, which Run ignores.
    void Apply() override
    {
        if (Enabled())
            due = m_now + static_cast<std::uint32_t>(Interval());
    }

private:
    const std::uint32_t& m_now;
};

class AutoDetectTest : public testing::Test {
protected:
    std::uint32_t now = 0;
    FakeSio sio;
    ClockedTimer poll{now}, timer1{now};
    // The port object reads time from the same simulated clock the timers use.
    cComm comm{sio, [this] { return now; }};
    cAutoComm engine;
    std::vector<std::string> events;
    bool goOn = false;
    // Where and at which rate a module answers, and how late.
    int modulePort = 0, moduleRate = 0;
    std::uint32_t replyDelay = 20;
    std::multimap<std::uint32_t, Bytes> arrivals;
    const Bytes probe = kv31::RequestFrame(0, kv31::ReadHolding(0, 5));

    void SetUp() override
    {
        comm.InitObject(poll);
        // A reply is scheduled only for the exact probe, written to modulePort at moduleRate. The
        // port count starts at 1, so the default port 0 means no module answers anywhere.
        sio.onWrite = [this](int port, int baudCode, const Bytes& frame) {
            if (port == modulePort && RateOfBaudCode(baudCode) == moduleRate && frame == probe)
                arrivals.emplace(now + replyDelay, Bytes{0x01, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0x55, 0xAA});
        };
        engine.StartDetect.Connect([this](std::int32_t p, std::int32_t r) { events.push_back("start " + Try(p, r)); });
        engine.EndDetect.Connect([this](std::int32_t p, std::int32_t r, bool ok) { events.push_back((ok ? "ok " : "timeout ") + Try(p, r)); });
        engine.RecvData.Connect([this](Bytes& data, bool& isContinue) {
            events.push_back("recv " + std::to_string(data.size()));
            // The handler's choice decides whether the search stops at this reply or goes on to
            // the next rate.
            isContinue = goOn;
        });
        engine.AllOK.Connect([this] { events.push_back("all ok"); });
        engine.InitComm(comm, timer1, probe);
    }
    static std::string Try(std::int32_t port, std::int32_t rate) { return std::to_string(port) + "@" + std::to_string(rate); }

    // Runs the clock until the search ends or `limitMs` passes.
    void Run(std::uint32_t limitMs = 120000)
    {
        const std::uint32_t end = now + limitMs;
        while (now < end && (events.empty() || events.back() != "all ok")) {
            std::uint32_t next = end;
            for (const ClockedTimer* t : {&poll, &timer1})
                if (t->Enabled())
                    next = std::min(next, t->due);
            if (!arrivals.empty())
                next = std::min(next, arrivals.begin()->first);
            now = next;
            while (!arrivals.empty() && arrivals.begin()->first <= now) {
                sio.incoming.push_back(arrivals.begin()->second);
                arrivals.erase(arrivals.begin());
            }
            for (ClockedTimer* t : {&poll, &timer1}) {
                if (t->Enabled() && t->due <= now) {
                    // The timer is re-armed before its tick, so a tick that restarts or
                    // reconfigures the timer sets the due time that finally counts.
                    t->due = now + static_cast<std::uint32_t>(t->Interval());
                    t->Tick();
                }
            }
        }
    }

    std::vector<std::string> Tries(int port)
    {
        std::vector<std::string> out;
        // The leading space keeps port 1 from matching "start 11@300", because " 1@" never occurs
        // inside " 11@".
        const std::string suffix = " " + std::to_string(port) + "@";
        for (const std::string& e : events)
            if (e.rfind("start", 0) == 0 && e.find(suffix) != std::string::npos)
                out.push_back(e.substr(e.find('@') + 1));
        return out;
    }
};

TEST_F(AutoDetectTest, NoModuleAndNoPortsCostsOneTryPerPortThenAllOK)
{
    engine.StartAutoDetect();
    EXPECT_EQ(timer1.Interval(), 300) << "the first tick comes 300 ms after the start";
    Run();
    // With no ports present, each of the 16 ports costs one try at 300 baud, giving a start and a
    // timeout each: 16×2 events plus the final "all ok", which is 33 in all.
    ASSERT_EQ(events.size(), 16u * 2 + 1);
    for (int port = 1; port <= 16; ++port) {
        EXPECT_EQ(events[static_cast<std::size_t>(2 * (port - 1))], "start " + Try(port, 300));
        EXPECT_EQ(events[static_cast<std::size_t>(2 * (port - 1) + 1)], "timeout " + Try(port, 300));
    }
    EXPECT_EQ(events.back(), "all ok");
    // The port count stops one past the last port tried.
    EXPECT_EQ(engine.ComPort(), 17);
    EXPECT_FALSE(timer1.Enabled());
    EXPECT_EQ(timer1.Interval(), 10) << "left as the engine last set it";
}

TEST_F(AutoDetectTest, ASilentPortIsTriedAtEveryRateAndOnlyTheRefusedRateIsSkipped)
{
    sio.present = {2};
    int closedAfterTry = 0;
    engine.EndDetect.Connect([&](std::int32_t, std::int32_t, bool) { closedAfterTry += comm.PortOpen() ? 0 : 1; });
    engine.StartAutoDetect();
    Run();
    EXPECT_EQ(Tries(2), (std::vector<std::string>{"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000",
                                                  "57600", "115200"}));
    EXPECT_EQ(Tries(3), (std::vector<std::string>{"300"}));
    const std::vector<std::string> tried = Tries(2);
    for (int rate : kv31::SettableRates(kv31::kModuleBaudRates))
        EXPECT_NE(std::find(tried.begin(), tried.end(), std::to_string(rate)), tried.end()) << "every rate of the module: " << rate;
    // Fifteen absent ports cost one try each and port 2 costs twelve, so 27 tries in all, each
    // ending with the port closed.
    EXPECT_EQ(closedAfterTry, 16 - 1 + 12) << "the port is closed at the end of every try";
    EXPECT_EQ(events.back(), "all ok");
}

struct FoundCase {
    const char* name;
    int port, rate;
};

class FoundTest : public AutoDetectTest, public testing::WithParamInterface<FoundCase> {};

TEST_P(FoundTest, TheModuleIsReportedAtItsOwnPortAndRate)
{
    sio.present = {1, 2, 3};
    modulePort = GetParam().port;
    moduleRate = GetParam().rate;
    engine.StartAutoDetect();
    Run();
    const std::string here = Try(modulePort, moduleRate);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
              (std::vector<std::string>{"start " + here, "recv 15", "ok " + here, "all ok"}));
    EXPECT_EQ(engine.ComPort(), modulePort);
    EXPECT_EQ(engine.Baudrate(), moduleRate);
    EXPECT_EQ(engine.DetectState(), cAutoComm::ReplyArrived);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(timer1.Enabled());
    EXPECT_EQ(timer1.Interval(), 300);
}

INSTANTIATE_TEST_SUITE_P(Modules, FoundTest,
                         testing::Values(FoundCase{"Port1At1200", 1, 1200}, FoundCase{"Port3At9600", 3, 9600},
                                         FoundCase{"Port2At115200", 2, 115200}, FoundCase{"Port1At57600", 1, 57600},
                                         FoundCase{"Port2At43000", 2, 43000}, FoundCase{"Port3At56000", 3, 56000}),
                         [](const testing::TestParamInfo<FoundCase>& p) { return p.param.name; });

TEST_F(AutoDetectTest, AHandlerThatSetsIsContinueMovesOnToTheNextRate)
{
    sio.present = {1};
    modulePort = 1;
    moduleRate = 4800;
    goOn = true;
    engine.StartAutoDetect();
    Run();
    // Because the handler set isContinue, the 4800 success is followed directly by a try at the
    // next rate, 9600, and the search runs to its end on port 17.
    const auto ok = std::find(events.begin(), events.end(), "ok " + Try(1, 4800));
    ASSERT_NE(ok, events.end());
    EXPECT_EQ(*(ok + 1), "start " + Try(1, 9600));
    EXPECT_EQ(events.back(), "all ok");
    EXPECT_EQ(engine.ComPort(), 17);
}

TEST_F(AutoDetectTest, AReplyLaterThanItsTryIsReportedUnderTheFollowingTry)
{
    sio.present = {1};
    modulePort = 1;
    moduleRate = 300;
    // ReplyWait(300) is 1200, so the reply arrives at 1230 ms. That is 30 ms after the 300-baud
    // try has given up and during the 600-baud try, which takes the credit.
    replyDelay = static_cast<std::uint32_t>(engine.ReplyWait(300)) + 30; // after the 300 baud try has ended
    engine.StartAutoDetect();
    Run();
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"start 1@300", "timeout 1@300", "start 1@600", "recv 15", "ok 1@600"}));
    EXPECT_EQ(engine.Baudrate(), 600);
}

TEST_F(AutoDetectTest, EachWaitOutlastsTheAnnouncementOfItsReply)
{
    // The reply of the 8-byte probe is 15 bytes; the port object announces it after more than
    // 100 ms of silence, seen at a 50 ms poll.
    for (int rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200}) {
        // The wire time is 23 bytes (the 8-byte probe plus the 15-byte reply) at 11 bits each. At
        // 300 baud that is 843.3 ms, and adding the 150 ms of silence detection and polling gives
        // 993.3 ms, below 1200.
        const double wire = 23.0 * 11 * 1000 / rate;
        EXPECT_GT(engine.ReplyWait(rate), wire + 150) << rate;
    }
    EXPECT_EQ(engine.ReplyWait(300), 1200) << "the longer computed wait is kept";
}

TEST_F(AutoDetectTest, AReplyEventBeforeTheFirstTryHasNoRate)
{
    sio.present = {1};
    // The port is opened directly, without starting a search, so the reply arrives when no try has
    // set a port or rate, and both are reported as 0.
    ASSERT_EQ(comm.OpenComm(1, 9600, 0, 0), 0);
    sio.incoming.push_back({0x01, 0x02});
    Run(1000);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "ok 0@0");
    EXPECT_EQ(events.back(), "all ok");
}

} // namespace
