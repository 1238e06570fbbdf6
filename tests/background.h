// A kv31ctl run in the background for program-level tests: its stdout on a pipe the test reads
// line by line (or closes), its stderr, signals, and how it ended.
#pragma once

#include "run_program.h"
#include "test_paths.h"
#include "wait_for.h"

#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class Background {
public:
    Background(std::vector<std::string> args, const std::vector<std::string>& env)
    {
        int fds[2];
        char errName[] = "/tmp/kv31-background-err-XXXXXX";
        const int errFd = ::mkstemp(errName);
        if (::pipe(fds) != 0 || errFd < 0)
            throw std::runtime_error("pipe");
        m_errPath = errName;
        m_read = fds[0];
        std::vector<std::string> envs = Environment(env), words = CommandLine(KV31CTL_PATH, std::move(args));
        const std::vector<char*> argv = CStrings(words), envp = CStrings(envs);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&m_pid, KV31CTL_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ::close(errFd);
    }
    ~Background()
    {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        CloseOutput();
        ::unlink(m_errPath.c_str());
    }
    // One line of its output (empty at its end, or when nothing comes for timeoutMs).
    std::string Line(int timeoutMs = kWatchdogMs)
    {
        std::string line;
        char c = 0;
        pollfd p{m_read, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0 && ::read(m_read, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void CloseOutput()
    {
        if (m_read >= 0)
            ::close(m_read);
        m_read = -1;
    }
    void Signal(int sig) { ::kill(m_pid, sig); }
    pid_t Pid() const { return m_pid; }
    // What it wrote on stderr so far.
    std::string ErrText() const
    {
        std::ifstream in(m_errPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A death by signal N is kKilledBy + N, where a shell would show 128 + N as for an exit
    // code: a program killed by SIGINT is never taken for one that handled it and exited 130.
    static constexpr int kKilledBy = 1000;
    // Still running after the watchdog (it is killed then).
    static constexpr int kStillRunning = -1;
    // Waits for its end: its exit code, kKilledBy + the signal, or kStillRunning.
    int Wait()
    {
        int status = 0;
        const bool ended = WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!ended)
            return kStillRunning;
        m_done = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : kKilledBy + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_read = -1;
    std::string m_errPath;
    bool m_done = false;
};
