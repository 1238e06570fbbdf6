// The line's state as serve tells it, and every change of it in one table: what an event on the
// line (a port opened, an exchange answered or not, the adapter gone, the bus monitor started)
// makes of each state.
#pragma once

#include <optional>

namespace serve {

enum class LineState {
    Closed,       // no port is open
    Open,         // the port is open and the module answered (or nothing was asked yet)
    Silent,       // the port is open but the last exchange got no reply
    Lost,         // the port failed (an adapter pulled out): let go, to be opened again
    Reconnecting, // the same port is being opened again
    Listening,    // the bus monitor has the port: nothing is sent
    Restarting,   // the module was told to restart: the port is opened where it will answer,
                  // and the state waits for its first answer there
};

enum class LineEvent {
    Opened,         // a session opened on the port
    Closed,         // the port was closed (by the user, for a search) or a connect failed
    Answered,       // an exchange got a reply (an answer, an exception, a reply that differs)
    NoReply,        // an exchange timed out
    PortFailed,     // an exchange failed on the port: the adapter is gone
    RetryStarted,   // a lost port is being opened again (it stays so until it is back)
    ListenStarted,  // the bus monitor took the port
    RestartStarted, // the module took the restart key
};

// The state an event leads to, or nothing when the event does not apply in that state (an
// exchange's outcome told after the port was closed, a retry while open): the state stays.
std::optional<LineState> Next(LineState state, LineEvent event);

// "closed", "open", "silent", "lost", "reconnecting", "listening", "restarting": the API's
// words.
const char* StateName(LineState state);

} // namespace serve
