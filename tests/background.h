// A kv31ctl run in the background for program-level tests: its stdout on a pipe the test reads
// line by line (or closes), signals, and its exit code.
#pragma once

#include "run_program.h"
#include "test_paths.h"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class Background {
public:
    Background(std::vector<std::string> args, const std::vector<std::string>& env)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        m_read = fds[0];
        std::vector<std::string> envs = Environment(env), words = CommandLine(KV31CTL_PATH, std::move(args));
        const std::vector<char*> argv = CStrings(words), envp = CStrings(envs);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&m_pid, KV31CTL_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Background()
    {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        CloseOutput();
    }
    // One line of its output (empty at its end, or when none comes within timeoutMs).
    std::string Line(int timeoutMs = 10000)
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
    // Its exit code, or -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (Clock::now() < until) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_read = -1;
    bool m_done = false;
};
