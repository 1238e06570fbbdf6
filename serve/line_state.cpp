/*
 * Holds the line's state machine in one function: Next() maps a state and an event to the state
 * that follows, or to nothing, and StateName() gives each state the word the API uses for it.
 */
#include "line_state.h"

namespace serve {

std::optional<LineState> Next(LineState state, LineEvent event)
{
    using S = LineState;
    using E = LineEvent;
    // Closed and ListenStarted apply in every state, and Opened does too but keeps Restarting, so
    // the state still waits for the module's first answer; the other events apply only from the
    // states listed, so PortFailed, for one, leaves Closed and Lost as they are.
    switch (event) {
    // The port opened again after a restart: the module is not heard yet.
    case E::Opened: return state == S::Restarting ? S::Restarting : S::Open;
    case E::Closed: return S::Closed;
    case E::ListenStarted: return S::Listening;
    case E::Answered:
        return state == S::Open || state == S::Silent || state == S::Restarting ? std::optional(S::Open) : std::nullopt;
    case E::NoReply:
        return state == S::Open || state == S::Silent || state == S::Restarting ? std::optional(S::Silent) : std::nullopt;
    case E::PortFailed:
        return state == S::Open || state == S::Silent || state == S::Reconnecting || state == S::Listening || state == S::Restarting
                   ? std::optional(S::Lost)
                   : std::nullopt;
    case E::RestartStarted:
        return state == S::Open || state == S::Silent ? std::optional(S::Restarting) : std::nullopt;
    case E::RetryStarted:
        return state == S::Lost || state == S::Reconnecting ? std::optional(S::Reconnecting) : std::nullopt;
    }
    return std::nullopt;
}

const char* StateName(LineState state)
{
    switch (state) {
    case LineState::Closed: return "closed";
    case LineState::Open: return "open";
    case LineState::Silent: return "silent";
    case LineState::Lost: return "lost";
    case LineState::Reconnecting: return "reconnecting";
    case LineState::Listening: return "listening";
    case LineState::Restarting: return "restarting";
    }
    // Reached only for a value outside the enumerators, which then reads as closed.
    return "closed";
}

} // namespace serve
