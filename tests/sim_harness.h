// Runs the module simulator's server on a pseudo-terminal in a background thread, with a
// module clock the test moves by hand.
#pragma once

#include "server.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

class SimHarness {
public:
    explicit SimHarness(std::optional<ModuleConfig> module = ModuleConfig{}, Knobs knobs = {},
                        const std::function<void(Module&)>& prepare = {})
        : m_dir(std::filesystem::temp_directory_path() / ("kv31-test-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter())))
        , m_server(knobs, [this](const std::string& line) { Log(line); }, [this] { return clockMs.load(); })
    {
        std::string error;
        if (!m_server.AddPty((m_dir / "COM1").string(), module, error))
            throw std::runtime_error(error);
        if (prepare && m_server.ModuleAt(0))
            prepare(*m_server.ModuleAt(0));
        Start();
    }
    // Several modules on the one line, each with its own station (or rate).
    explicit SimHarness(const std::vector<ModuleConfig>& modules, Knobs knobs = {})
        : SimHarness(std::nullopt, knobs)
    {
        Replug([&](Server& server) {
            for (const ModuleConfig& m : modules)
                server.AddModule(0, m);
        });
    }
    ~SimHarness()
    {
        Stop();
        m_server.RemoveLinks();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Link() const { return (m_dir / "COM1").string(); }
    std::string LogText()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // Changes the line with the server held still: modules plugged in or out, faults forced
    // (module k of the line is server.ModuleAt(0, k)).
    void Replug(const std::function<void(Server&)>& change)
    {
        Stop();
        change(m_server);
        Start();
    }

    std::atomic<std::int64_t> clockMs{0};

private:
    void Start()
    {
        m_stop = false;
        m_thread = std::thread([this] { m_server.Run(m_stop); });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    static int& Counter()
    {
        static int n = 0;
        return n;
    }
    void Log(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        m_log += line + "\n";
    }

    std::filesystem::path m_dir;
    std::mutex m_mutex;
    std::string m_log;
    std::atomic<bool> m_stop{false};
    Server m_server;
    std::thread m_thread;
};
