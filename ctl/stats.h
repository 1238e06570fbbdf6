// --stats: what every line a command used saw, printed at its end: requests, replies,
// timeouts, corrupted and mismatched replies, retries, and the median and largest reply time.
#pragma once

#include "engine.h"

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ctl {

// The counts by line. Sessions add theirs as they end, from any thread; sessions on one line
// add up.
class StatsBook {
public:
    void Add(const std::string& line, const kv31::LinkStats& stats);
    // In the order the lines were first added.
    std::vector<std::pair<std::string, kv31::LinkStats>> Lines() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, kv31::LinkStats>> m_lines;
};

// A table, or with `json` one line {"stats": [...]}.
void PrintStats(std::ostream& out, const StatsBook& book, bool json);

} // namespace ctl
