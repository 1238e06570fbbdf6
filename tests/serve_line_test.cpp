// The line's state as serve tells it: what each event on the line makes of each state.
#include "line_state.h"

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
             Case{S::Reconnecting, E::Closed, S::Closed}, Case{S::Silent, E::ListenStarted, S::Listening}}) {
        EXPECT_EQ(Next(c.from, c.event), c.to) << serve::StateName(c.from) << " on event " << static_cast<int>(c.event);
    }
}
