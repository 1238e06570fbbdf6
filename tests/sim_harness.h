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
        m_thread = std::thread([this] { m_server.Run(m_stop); });
    }
    ~SimHarness()
    {
        m_stop = true;
        m_thread.join();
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

    std::atomic<std::int64_t> clockMs{0};

private:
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
