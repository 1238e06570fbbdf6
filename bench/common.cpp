/*
 * Helpers the benchmark parts share: timing in ms, medians and means, starting programs with
 * stdout redirected and stderr dropped, reading a child's stdout line by line until a callback is
 * satisfied, and waiting for the simulator's links. EngineReader opens its transport once when
 * built, so ReadMs can be called again and again on one open line.
 */
#include "common.h"

#include "request.h"

#include <algorithm>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v)
{
    // Sorts its own copy; with an even count it takes the upper middle, so {1, 2, 3, 4} gives 3.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Mean(const std::vector<double>& v)
{
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

pid_t Spawn(std::vector<std::string> args, int outFd)
{
    std::vector<char*> argv;
    // argv points into the strings of args, which is why args is taken by value and lives until
    // posix_spawn returns.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Stays -1 when posix_spawn fails, which callers test.
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t SpawnReadingLines(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& line)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = Spawn(args, out[1]);
    ::close(out[1]);
    std::string text;
    bool done = false;
    while (pid > 0 && !done) {
        pollfd p{out[0], POLLIN, 0};
        char buf[256];
        const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::read(out[0], buf, sizeof buf) : 0;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        // Only whole lines are handed over; a partial line waits for the next read.
        for (std::size_t nl; !done && (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
            done = line(text.substr(0, nl));
    }
    ::close(out[0]);
    return pid;
}

void WaitForPaths(const std::vector<std::string>& paths)
{
    const auto all = [&] { return std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return std::filesystem::exists(p); }); };
    // 100 waits of 20 ms, about 2 s; it returns either way.
    for (int i = 0; i < 100 && !all(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

EngineReader::EngineReader(const std::string& device, int rate)
    : m_transport(device, kv31::PortLine{rate})
    , m_engine(m_transport, m_framer)
{
    std::string error;
    // The open error is dropped; a failed open shows as failed reads.
    m_transport.Open(error);
    m_options.responseTimeoutMs = 1000;
    m_options.retries = 0;
}

std::optional<double> EngineReader::ReadMs()
{
    const auto t0 = Clock::now();
    if (!m_engine.Exchange(kv31::FrameOf(1, kv31::ReadHolding(kv31::kRegId)), kv31::JudgeReply, m_options).ok())
        return std::nullopt;
    return Ms(Clock::now() - t0);
}

} // namespace bench
