// Runs a program to its end with extra environment, capturing its output and exit code.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

struct ProgramRun {
    int exit = -1;
    std::string out, err;
};

// Pointers to the strings, null-terminated: exec's argv or envp. The strings must outlive them.
inline std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The program and its arguments, as argv takes them.
inline std::vector<std::string> CommandLine(const std::string& program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    return args;
}

// The inherited environment with `extra` put over it: a test's values win over the user's.
inline std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const std::string& x : extra)
            overridden = overridden || x.rfind(key, 0) == 0;
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// stdoutPath: where the program's output goes instead of being captured (/dev/full, say);
// stdinPath: what it reads as standard input; stdoutFd: a descriptor of the caller's instead of
// stdout (the write end of a pipe, say).
inline ProgramRun RunProgram(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
                             const std::string& stdoutPath = {}, const std::string& stdinPath = "/dev/null", int stdoutFd = -1)
{
    char outName[] = "/tmp/kv31-run-out-XXXXXX";
    char errName[] = "/tmp/kv31-run-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    std::vector<std::string> env = Environment(extraEnv), words = CommandLine(program, std::move(args));
    const std::vector<char*> envp = CStrings(env), argv = CStrings(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else if (stdoutPath.empty())
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    ProgramRun run;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    ::close(errFd);
    auto slurp = [](const char* path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    run.out = slurp(outName);
    run.err = slurp(errName);
    ::unlink(outName);
    ::unlink(errName);
    return run;
}
