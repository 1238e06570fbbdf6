// kv31ctl: the KV31-P from a shell or a test script.
#include "cli.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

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

} // namespace

int main(int argc, char** argv)
{
    CatchInterrupts();
    int code = ctl::Run(argc, argv, std::cout, std::cerr, g_interrupted);
    // Commands end an interrupted run with 130 (Ctrl-C); a SIGTERM gives 143.
    if (code == ctl::kInterrupted && g_signal != 0)
        code = 128 + g_signal;
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << "kv31ctl: the output could not be written: " << std::strerror(errno) << '\n';
        if (code == ctl::kOk)
            code = ctl::kOutput;
    }
    return code;
}
