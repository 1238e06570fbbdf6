/*
 * Draws one progress line on stderr by swapping the stream's buffer for a Filter; m_target keeps
 * the original buffer. Drawing writes "\r[done/total] current  M:SS left" straight to m_target.
 * Any other output through the stream passes the Filter, which clears the line first. The line,
 * its clearing and every Filter write share one recursive mutex, so updates and messages from
 * several threads never interleave. The destructor clears the line and puts the original buffer
 * back.
 */
#include "progress.h"

#include "clock.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ctl {

namespace {

bool StderrIsTerminal()
{
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

std::string MinutesSeconds(std::int64_t ms)
{
    // Rounds up to whole seconds, then pads the seconds to two digits: 61500 ms gives 62 s, shown
    // as "1:02".
    const std::int64_t s = (ms + 999) / 1000;
    const std::string seconds = std::to_string(s % 60);
    return std::to_string(s / 60) + ":" + (seconds.size() < 2 ? "0" : "") + seconds;
}

} // namespace

// Enabled only when `err` is the std::cerr object itself and stderr is a terminal; any other
// stream never shows a line.
Progress::Progress(std::ostream& err, int total)
    : Progress(err, total, &err == &std::cerr && StderrIsTerminal(), SteadyMs)
{
}

Progress::Progress(std::ostream& err, int total, bool enabled, NowMs now)
    : m_err(err)
    , m_total(total)
    , m_enabled(enabled)
    , m_now(std::move(now))
{
    m_start = m_now();
    // rdbuf returns the buffer it replaces, so m_target is the stream's own buffer; when disabled,
    // nothing is swapped and m_target stays null.
    if (m_enabled)
        m_target = m_err.rdbuf(&m_filter);
}

Progress::~Progress()
{
    if (!m_enabled)
        return;
    std::lock_guard lock(m_mutex);
    ClearLocked();
    m_err.rdbuf(m_target);
}

void Progress::Now(const std::string& current)
{
    if (!m_enabled)
        return;
    std::lock_guard lock(m_mutex);
    m_current = current;
    DrawLocked();
}

void Progress::Done(int n)
{
    if (!m_enabled || n <= 0)
        return;
    std::lock_guard lock(m_mutex);
    m_done += n;
    // Once the total is reached, no current step is shown.
    if (m_done >= m_total)
        m_current.clear();
    DrawLocked();
}

void Progress::At(int done, const std::string& current)
{
    if (!m_enabled)
        return;
    std::lock_guard lock(m_mutex);
    m_done = done;
    m_current = current;
    DrawLocked();
}

void Progress::Aside(const std::function<void()>& write)
{
    if (!m_enabled) {
        write();
        return;
    }
    // The mutex is recursive because `write` may write to m_err, whose Filter locks it again on
    // this thread.
    std::lock_guard lock(m_mutex);
    ClearLocked();
    write();
    DrawLocked();
}

void Progress::DrawLocked()
{
    std::string line = "\r[" + std::to_string(m_done) + "/" + std::to_string(m_total) + "]";
    if (!m_current.empty())
        line += " " + (m_current.size() > 48 ? m_current.substr(0, 47) + "~" : m_current);
    if (m_done > 0 && m_done < m_total) {
        const std::int64_t elapsed = m_now() - m_start;
        // Time left is the average time per step so far times the steps left: 3 of 10 done after
        // 30000 ms gives 30000 * 7 / 3 = 70000 ms, "1:10 left".
        line += "  " + MinutesSeconds(elapsed * (m_total - m_done) / m_done) + " left";
    }
    line += "\x1b[K";
    // Written to the original buffer, not through the Filter, so drawing does not clear itself.
    m_target->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    m_target->pubsync();
    m_shown = true;
}

void Progress::ClearLocked()
{
    if (!m_shown)
        return;
    static const char clear[] = "\r\x1b[K";
    m_target->sputn(clear, sizeof clear - 1);
    m_shown = false;
}

int Progress::Filter::overflow(int c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.ClearLocked();
    // After a message the line stays cleared until the next Now, Done or At draws it again.
    return m_owner.m_target->sputc(traits_type::to_char_type(c));
}

std::streamsize Progress::Filter::xsputn(const char* s, std::streamsize n)
{
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.ClearLocked();
    return m_owner.m_target->sputn(s, n);
}

int Progress::Filter::sync()
{
    std::lock_guard lock(m_owner.m_mutex);
    return m_owner.m_target->pubsync();
}

} // namespace ctl
