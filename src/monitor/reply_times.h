// Reply times of a long watch in bounded memory: each time is kept in a bucket whose width grows
// with the time (exact below 1.024 ms, then 512 buckets per doubling: within 0.2 %), so a
// monitor left on a busy line for days holds a few kilobytes a station, however many replies
// it counts. The smallest and largest times are kept exactly, and a bucket's time is never told
// outside them: a median is never above the largest, and times that are all equal come out exact.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace monitor {

class ReplyTimes {
public:
    void Add(std::int64_t us);
    std::int64_t Count() const { return m_count; }
    // The middle time (of the two middle ones, their mean), to the bucket's precision, between the
    // smallest and the largest time.
    std::optional<std::int64_t> MedianUs() const;
    std::optional<std::int64_t> LargestUs() const;
    // How many buckets are in use: at most a few thousand, whatever was added.
    std::size_t Buckets() const { return m_buckets.size(); }

private:
    std::map<std::uint32_t, std::int64_t> m_buckets; // bucket -> how many times fell in it
    std::int64_t m_count = 0;
    std::int64_t m_smallest = 0;
    std::int64_t m_largest = 0;
};

} // namespace monitor
