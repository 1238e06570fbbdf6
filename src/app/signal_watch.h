// Signals that end the program (a logout, a shutdown, kill, Ctrl-C in the terminal that
// started it), turned into a call in the event loop, so the window can end as its close button
// ends it: port closed, device lock released, log file closed. The handler only writes the
// signal's number to a pipe; a socket notifier reads it in the event loop, nested loops (an
// open message box) included.
#pragma once

#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

class SignalWatch {
public:
    // Calls `onSignal` with the number of each signal of `which` that arrives. A signal the
    // program was started with ignored (nohup) stays ignored. Each handler acts once: a
    // second signal of a kind takes its default action, should the clean end hang. One watch
    // at a time; it restores the previous handlers when it goes.
    SignalWatch(const std::vector<int>& which, std::function<void(int)> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The signals it handles: those of the list not ignored at start.
    const std::vector<int>& Watched() const { return m_watched; }

private:
    void Read();

    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<int> m_watched;
    std::vector<std::pair<int, struct sigaction>> m_previous;
};
