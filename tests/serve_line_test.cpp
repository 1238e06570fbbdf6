// The line's state as serve tells it: what each event on the line makes of each state; the
// frames serve keeps and how it writes them.
#include "line_state.h"
#include "traffic.h"

#include "json.h"
#include "rtu.h"
#include "wall_clock.h"

#include <gtest/gtest.h>

#include <optional>

using serve::LineEvent;
using serve::LineState;
using serve::Next;

TEST(ServeLineState, EachEventLeadsWhereTheLineIs)
{
    using S = LineState;
    using E = LineEvent;
    struct Case {
        S from;
        E event;
        std::optional<S> to; // nothing: the state stays
    };
    for (const Case& c : {
             // A session opened is open from anywhere (a connect, a retry, the monitor stopped).
             Case{S::Closed, E::Opened, S::Open}, Case{S::Reconnecting, E::Opened, S::Open}, Case{S::Listening, E::Opened, S::Open},
             // Exchanges tell open and silent apart only while a session is on the line: an
             // outcome told after the port was lost or given to the monitor changes nothing.
             Case{S::Open, E::NoReply, S::Silent}, Case{S::Silent, E::Answered, S::Open}, Case{S::Open, E::Answered, S::Open},
             Case{S::Lost, E::Answered, std::nullopt}, Case{S::Listening, E::NoReply, std::nullopt}, Case{S::Closed, E::Answered, std::nullopt},
             // A port that fails is lost, then reconnecting until it is back.
             Case{S::Open, E::PortFailed, S::Lost}, Case{S::Silent, E::PortFailed, S::Lost}, Case{S::Listening, E::PortFailed, S::Lost},
             Case{S::Lost, E::RetryStarted, S::Reconnecting}, Case{S::Reconnecting, E::RetryStarted, S::Reconnecting},
             Case{S::Open, E::RetryStarted, std::nullopt}, Case{S::Closed, E::PortFailed, std::nullopt},
             // Closing and listening apply from anywhere.
             Case{S::Reconnecting, E::Closed, S::Closed}, Case{S::Silent, E::ListenStarted, S::Listening},
             // A restart: the port opened again where the module will answer stays restarting
             // until the module answers there (open) or does not (silent).
             Case{S::Open, E::RestartStarted, S::Restarting}, Case{S::Silent, E::RestartStarted, S::Restarting},
             Case{S::Restarting, E::Opened, S::Restarting}, Case{S::Restarting, E::Answered, S::Open},
             Case{S::Restarting, E::NoReply, S::Silent}, Case{S::Restarting, E::PortFailed, S::Lost},
             Case{S::Restarting, E::Closed, S::Closed},
             // Nothing to restart without a session on the line.
             Case{S::Closed, E::RestartStarted, std::nullopt}, Case{S::Listening, E::RestartStarted, std::nullopt},
             Case{S::Lost, E::RestartStarted, std::nullopt}}) {
        EXPECT_EQ(Next(c.from, c.event), c.to) << serve::StateName(c.from) << " on event " << static_cast<int>(c.event);
    }
}

// ---- The frames kept and sent as events

namespace {

using Json = nlohmann::json;

Bytes Rtu(std::uint8_t station, std::uint8_t function, Bytes data)
{
    return modbus::EncodeRtu(station, modbus::Pdu{function, std::move(data)});
}

} // namespace

TEST(ServeTraffic, AFrameIsWrittenAsKv31ctlWritesTheObjectOfItsFields)
{
    const Bytes readId = Rtu(1, 0x03, {0x00, 0x21, 0x00, 0x01});
    const Bytes idReply = Rtu(1, 0x03, {0x02, 0x3A, 0x7C});
    Bytes badCrc = idReply;
    badCrc.back() ^= 0xFF;
    monitor::Words quoting; // words with a quote, a backslash and text beyond ASCII
    quoting.read = "读 \"%1\" \\";
    const monitor::Describer english({}, kv31::Unit::Volt), other(quoting, kv31::Unit::Raw);
    struct Case {
        const char* name;
        const monitor::Describer& describer;
        serve::FrameRecord frame;
        const char* meaningHas;
        const char* kind;
    };
    const Case cases[] = {
        {"a request", english, {1778070896789, 0, true, readId, readId, {}}, "read id", "request"},
        {"its reply", english, {1778070896791, 2, false, idReply, readId, idReply}, "14972", "reply"},
        {"an exception", english, {1778070896009, 12345678901, false, Rtu(1, 0x83, {0x02}), readId, Rtu(1, 0x83, {0x02})}, "exception 2", "exception"},
        {"a reply with a bad CRC", english, {0, 7, false, badCrc, readId, badCrc}, "CRC", "bad_crc"},
        {"a write", english, {1778070896789, 3, true, Rtu(1, 0x06, {0x00, 0x01, 0x03, 0xE8}), Rtu(1, 0x06, {0x00, 0x01, 0x03, 0xE8}), {}}, "write", "request"},
        {"words that need escaping", other, {1778070896789, 4, true, readId, readId, {}}, "读 \"id\" \\", "request"},
    };
    for (const Case& c : cases) {
        const serve::FrameRecord& f = c.frame;
        const std::string meaning = c.describer.FrameLine(f.request, f.reply);
        EXPECT_NE(meaning.find(c.meaningHas), std::string::npos) << c.name << ": " << meaning;
        const Json object{{"time", ctl::UtcTimestamp(f.unixMs)},
                          {"time_ms", f.sinceMs},
                          {"dir", f.sent ? "sent" : "received"},
                          {"hex", GetHEXString(f.wire)},
                          {"kind", c.kind},
                          {"meaning", meaning}};
        const std::string text = serve::FrameText(f, c.describer);
        EXPECT_EQ(text, ctl::JsonText(object, true)) << c.name;
        EXPECT_EQ(Json::parse(text), object) << c.name;
    }
}

TEST(ServeTraffic, TheRingKeepsTheLastFramesOldestFirstWithTheirTextOrRecord)
{
    serve::TrafficRing ring(3);
    EXPECT_TRUE(ring.Frames().empty());
    for (int i = 0; i < 5; ++i) {
        serve::FrameRecord f;
        f.sinceMs = i;
        ring.Keep(f, i % 2 == 0 ? "text " + std::to_string(i) : std::string());
        const auto frames = ring.Frames();
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(std::min(i + 1, 3))) << i;
        EXPECT_EQ(frames.back().record.sinceMs, i);
        EXPECT_EQ(frames.back().text, i % 2 == 0 ? "text " + std::to_string(i) : "");
    }
    const auto frames = ring.Frames();
    EXPECT_EQ(frames[0].record.sinceMs, 2);
    EXPECT_EQ(frames[1].record.sinceMs, 3);
    EXPECT_EQ(frames[2].record.sinceMs, 4);
}
