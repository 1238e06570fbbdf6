// A progress line on stderr for the long commands (scan, commission, dump): done of total, what
// is being done now and the time left. Only when stderr is a terminal: scripts and CI logs get
// nothing. While the line shows, anything else written to the stream first clears it, so
// messages never run into it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace ctl {

class Progress {
public:
    using NowMs = std::function<std::int64_t()>;

    // Shows on `err` when it is the process's stderr and that is a terminal.
    Progress(std::ostream& err, int total);
    // For tests: shows when `enabled`, with a clock of their own.
    Progress(std::ostream& err, int total, bool enabled, NowMs now);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // What is being done now. Callable from any thread.
    void Now(const std::string& current);
    // n more of the total are done.
    void Done(int n = 1);
    // Where the work is as a whole: `done` of the total, and what is being done now (a scan's
    // steps, each told whole). Callable from any thread.
    void At(int done, const std::string& current);
    // Runs `write` with the line cleared, and shows it again after: for output to stdout on the
    // same terminal.
    void Aside(const std::function<void()>& write);
    bool enabled() const { return m_enabled; }

private:
    // Forwards to the stream's own buffer, clearing the progress line first.
    class Filter : public std::streambuf {
    public:
        explicit Filter(Progress& owner) : m_owner(owner) {}

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        Progress& m_owner;
    };

    void DrawLocked();
    void ClearLocked();

    std::ostream& m_err;
    int m_total;
    bool m_enabled;
    NowMs m_now;
    std::int64_t m_start = 0;
    int m_done = 0;
    std::string m_current;
    bool m_shown = false;
    std::recursive_mutex m_mutex;
    std::streambuf* m_target = nullptr;
    Filter m_filter{*this};
};

} // namespace ctl
