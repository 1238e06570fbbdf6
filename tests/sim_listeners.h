// kv31sim as a child process serving TCP listeners (--tcp, --rtu-tcp), with the addresses it
// announces on stdout once each one listens ("tcp 127.0.0.1:PORT", "rtu-tcp [::1]:PORT").
#pragma once

#include "run_program.h"
#include "test_paths.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Spawns the simulator with stdout on a pipe and stderr on /dev/null, then keeps its first
// announcement lines, stopping once there is one for each listener flag.
class SimListeners {
public:
    // The simulator's arguments, without the program.
    explicit SimListeners(std::vector<std::string> args)
    {
        // If the pipe fails, nothing is spawned: m_pid stays -1 and announced stays empty, so Port
        // gives 0 and Tcp gives empty.
        int out[2];
        if (::pipe(out) != 0)
            return;
        // Each "--tcp" or "--rtu-tcp" is expected to print one line; {"--tcp", a, "--rtu-tcp", b}
        // waits for 2.
        std::size_t listeners = 0;
        for (const std::string& a : args)
            listeners += a == "--tcp" || a == "--rtu-tcp";
        std::vector<std::string> words = CommandLine(KV31SIM_PATH, std::move(args));
        const std::vector<char*> argv = CStrings(words);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, KV31SIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        while (m_pid > 0 && announced.size() < listeners) {
            pollfd p{out[0], POLLIN, 0};
            char buf[256];
            // Up to 5 s per wait; a timeout ends collecting with fewer lines than listeners.
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            // Only whole lines are kept; a partial line waits for the next read and is dropped if
            // the loop ends first.
            for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
                announced.push_back(text.substr(0, nl));
        }
        ::close(out[0]);
    }
    ~SimListeners() { Stop(); }
    SimListeners(const SimListeners&) = delete;
    SimListeners& operator=(const SimListeners&) = delete;

    void Stop()
    {
        // Resetting m_pid makes a second Stop, such as the destructor's after an explicit one, do
        // nothing.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // The port of the first announcement matching `pattern` (one group: the port), or 0.
    int Port(const std::string& pattern) const
    {
        std::smatch m;
        for (const std::string& line : announced)
            if (std::regex_match(line, m, std::regex(pattern)))
                return std::stoi(m[1]);
        return 0;
    }
    int TcpPort() const { return Port(R"(tcp 127\.0\.0\.1:(\d+))"); }
    int RtuTcpPort() const { return Port(R"(rtu-tcp 127\.0\.0\.1:(\d+))"); }
    // The first listener of a kind as kv31ctl and KV31_PORTS name it ("tcp://127.0.0.1:PORT"),
    // or empty.
    std::string Tcp() const { return Address("tcp "); }
    std::string RtuTcp() const { return Address("rtu-tcp "); }
    pid_t Pid() const { return m_pid; }

    std::vector<std::string> announced;

private:
    std::string Address(const std::string& kind) const
    {
        for (const std::string& line : announced)
            if (line.rfind(kind, 0) == 0)
                return (kind == "tcp " ? "tcp://" : "rtu+tcp://") + line.substr(kind.size());
        return {};
    }

    pid_t m_pid = -1;
};
