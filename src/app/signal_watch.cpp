/*
 * Installs handlers that only write each signal's number as one byte to a shared non-blocking
 * pipe. A notifier on the pipe's read end calls Read in the event loop, which drains the pipe and
 * passes each number on.
 */
#include "signal_watch.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The pipe from the handler to the event loop: [0] read, [1] written by the handler.
int g_pipe[2] = {-1, -1};

extern "C" void WriteSignal(int signal)
{
    // errno is restored, since the interrupted code may be about to read it.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatch::SignalWatch(const std::vector<int>& which, std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    // A second watch while the pipe exists, or a failed pipe, installs no handler.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Read(); });
    for (const int signal : which) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = WriteSignal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
        if (::sigaction(signal, &action, &current) == 0) {
            m_previous.emplace_back(signal, current);
            m_watched.push_back(signal);
        }
    }
}

SignalWatch::~SignalWatch()
{
    // Handlers go back before the pipe closes, so no handler writes to a closed descriptor.
    for (const auto& [signal, previous] : m_previous)
        ::sigaction(signal, &previous, nullptr);
    if (!m_notifier)
        return;
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatch::Read()
{
    unsigned char arrived[16];
    // Non-blocking reads end once the pipe is empty.
    for (ssize_t n; (n = ::read(g_pipe[0], arrived, sizeof arrived)) > 0;)
        for (ssize_t i = 0; i < n; ++i)
            m_onSignal(arrived[i]);
}
