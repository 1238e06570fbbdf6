/*
 * Sums the link counts of sessions by line name under a mutex and prints them as a table or as
 * JSON. Add either appends a new line or folds counts into the entry of the same name. Lines hands
 * out a copy, which PrintStats then formats.
 */
#include "stats.h"


#include "json.h"

#include <algorithm>
#include <iomanip>
#include <optional>

namespace ctl {

void StatsBook::Add(const std::string& line, const kv31::LinkStats& s)
{
    std::lock_guard lock(m_mutex);
    // A linear search by name keeps the lines in the order they were first added.
    auto it = std::find_if(m_lines.begin(), m_lines.end(), [&](const auto& entry) { return entry.first == line; });
    if (it == m_lines.end()) {
        m_lines.emplace_back(line, s);
        return;
    }
    kv31::LinkStats& t = it->second;
    t.requests += s.requests;
    t.answers += s.answers;
    t.exceptions += s.exceptions;
    t.timeouts += s.timeouts;
    t.corrupted += s.corrupted;
    t.mismatched += s.mismatched;
    t.retries += s.retries;
    // Reply times are merged rather than summed, so the median and largest cover every session on
    // the line.
    t.replyMs.Merge(s.replyMs);
}

std::vector<std::pair<std::string, kv31::LinkStats>> StatsBook::Lines() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so printing holds no lock while sessions may still be adding.
    return m_lines;
}

void PrintStats(std::ostream& out, const StatsBook& book, bool json)
{
    const auto lines = book.Lines();
    if (json) {
        Json all = Json::array();
        for (const auto& [line, s] : lines) {
            const auto median = s.replyMs.Median(), largest = s.replyMs.Largest();
            // An exception is still a reply, so replies counts answers plus exceptions.
            all.push_back(Json{{"line", line},
                               {"requests", s.requests},
                               {"replies", s.answers + s.exceptions},
                               {"exceptions", s.exceptions},
                               {"timeouts", s.timeouts},
                               {"corrupted", s.corrupted},
                               {"mismatched", s.mismatched},
                               {"retries", s.retries},
                               {"median_ms", median ? Json(*median) : Json(nullptr)},
                               {"max_ms", largest ? Json(*largest) : Json(nullptr)}});
        }
        WriteJson(out, Json{{"stats", all}}, true);
        return;
    }
    // The first column is at least as wide as its heading "line"; lines "COM3" and "/dev/ttyUSB0"
    // make it 12.
    std::size_t width = 4;
    for (const auto& entry : lines)
        width = std::max(width, entry.first.size());
    auto number = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("-"); };
    out << std::left << std::setw(static_cast<int>(width)) << "line" << std::right << "  requests  replies  timeouts  corrupted  mismatched"
        << "  retries  median ms  max ms\n";
    for (const auto& [line, s] : lines) {
        // Each field width equals its heading's length with its two leading spaces ("  requests"
        // is 10), so the numbers line up under the headings.
        out << std::left << std::setw(static_cast<int>(width)) << line << std::right << std::setw(10) << s.requests << std::setw(9)
            << s.answers + s.exceptions << std::setw(10) << s.timeouts << std::setw(11) << s.corrupted << std::setw(12) << s.mismatched
            << std::setw(9) << s.retries << std::setw(11) << number(s.replyMs.Median()) << std::setw(8) << number(s.replyMs.Largest())
            << '\n';
    }
    // The heading is printed even when no line was used.
    if (lines.empty())
        out << "(no line was used)\n";
}

} // namespace ctl
