// Runs the kv31sim program as a child process, for what only the real program shows: its
// argument checks, its signal handling and its memory under a flood.
#pragma once

#include "run_program.h"
#include "test_paths.h"

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class SimProcess {
public:
    // stderrFd: where the simulator's log goes (-1: /dev/null).
    explicit SimProcess(std::vector<std::string> args, int stderrFd = -1)
    {
        std::vector<std::string> words = CommandLine(KV31SIM_PATH, std::move(args));
        const std::vector<char*> argv = CStrings(words);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (stderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, KV31SIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SimProcess()
    {
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }

    bool Running()
    {
        if (m_pid <= 0 || m_done)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_done = true;
            m_status = status;
            return false;
        }
        return true;
    }
    // Exit code, or 128 + signal.
    int Wait()
    {
        if (!m_done && m_pid > 0) {
            ::waitpid(m_pid, &m_status, 0);
            m_done = true;
        }
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }
    void Signal(int sig) { ::kill(m_pid, sig); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = 0;
};

// The resident memory of a process in KiB (-1 when it cannot be read).
inline long RssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
    }
    return -1;
}
