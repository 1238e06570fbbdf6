// kv31ctl: the KV31-P from a shell or a test script.
#include "cli.h"
#include "serve.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace {
std::atomic<bool> g_interrupted{false};
// The signal that ended the run, for an exit status of 128 plus its number, as shells report.
std::atomic<int> g_signal{0};
void OnInterrupt(int sig)
{
    g_signal = sig;
    g_interrupted = true;
}

void CatchInterrupts()
{
#ifdef _WIN32
    // Ctrl-C and Ctrl-Break in a console; the handler runs on a thread of its own.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#else
    // A closed pipe shows as a failed write, which the commands check: they end with the port
    // closed and their own exit code instead of being killed mid-exchange.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif
}

// Whether standard output is a pipe whose reader has gone (`kv31ctl dump | head`).
bool ReaderGone()
{
#ifdef _WIN32
    // The failed write's error, taken before another call replaces it: a pipe whose reader has
    // gone is "being closed" or "not connected" (the C library calls it EINVAL). A write of
    // nothing asks again where that error is gone.
    const DWORD failed = ::GetLastError();
    auto closed = [](DWORD e) { return e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED; };
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_PIPE)
        return false;
    DWORD written = 0;
    return closed(failed) || (!::WriteFile(out, "", 0, &written, nullptr) && closed(::GetLastError()));
#else
    // The write end of a pipe (or a socket) without a reader polls as an error.
    pollfd p{1, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

// What a shell shows for a program that SIGPIPE ended: 128 + 13.
constexpr int kReaderGone = 141;

} // namespace

int main(int argc, char** argv)
{
    CatchInterrupts();
    static constexpr ctl::Command kServe{"serve", 0, 0, false, serve::CmdServe};
    int code = ctl::Run(argc, argv, std::cout, std::cerr, g_interrupted, {&kServe, 1});
    // Commands end an interrupted run with 130 (Ctrl-C); a SIGTERM gives 143.
    if (code == ctl::kInterrupted && g_signal != 0)
        code = 128 + g_signal;
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // A reader that has gone wants no more: the command ends quietly, with the status other
        // tools end with there, so that a script with pipefail still sees what was cut short.
        if (ReaderGone())
            return code == ctl::kOk || code == ctl::kOutput ? kReaderGone : code;
        std::cerr << "kv31ctl: the output could not be written: " << std::strerror(errno) << '\n';
        if (code == ctl::kOk)
            code = ctl::kOutput;
    }
    return code;
}
