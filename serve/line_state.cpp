#include "line_state.h"

namespace serve {

std::optional<LineState> Next(LineState state, LineEvent event)
{
    using S = LineState;
    using E = LineEvent;
    switch (event) {
    case E::Opened: return S::Open;
    case E::Closed: return S::Closed;
    case E::ListenStarted: return S::Listening;
    case E::Answered:
        return state == S::Open || state == S::Silent ? std::optional(S::Open) : std::nullopt;
    case E::NoReply:
        return state == S::Open || state == S::Silent ? std::optional(S::Silent) : std::nullopt;
    case E::PortFailed:
        return state == S::Open || state == S::Silent || state == S::Reconnecting || state == S::Listening ? std::optional(S::Lost)
                                                                                                               : std::nullopt;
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
    }
    return "closed";
}

} // namespace serve
