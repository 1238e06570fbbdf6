#include "reply_times.h"

#include <algorithm>
#include <bit>

namespace monitor {

namespace {

constexpr int kExactBits = 10; // times below 1024 us are their own bucket
constexpr int kSubBits = 9;    // 512 buckets in each doubling above

std::uint32_t BucketOf(std::uint64_t us)
{
    if (us < (1u << kExactBits))
        return static_cast<std::uint32_t>(us);
    const int top = static_cast<int>(std::bit_width(us)) - 1; // kExactBits or more
    const std::uint64_t sub = (us >> (top - kSubBits)) & ((1u << kSubBits) - 1);
    return static_cast<std::uint32_t>((1u << kExactBits) + static_cast<std::uint64_t>(top - kExactBits) * (1u << kSubBits) + sub);
}

// The middle of the times a bucket holds.
std::int64_t TimeOf(std::uint32_t bucket)
{
    if (bucket < (1u << kExactBits))
        return bucket;
    const std::uint32_t rest = bucket - (1u << kExactBits);
    const int top = static_cast<int>(rest >> kSubBits) + kExactBits;
    const std::uint64_t sub = rest & ((1u << kSubBits) - 1);
    const std::uint64_t width = std::uint64_t{1} << (top - kSubBits);
    const std::uint64_t low = (std::uint64_t{1} << top) + sub * width;
    return static_cast<std::int64_t>(low + width / 2);
}

} // namespace

void ReplyTimes::Add(std::int64_t us)
{
    us = std::max<std::int64_t>(us, 0);
    ++m_buckets[BucketOf(static_cast<std::uint64_t>(us))];
    m_smallest = m_count == 0 ? us : std::min(m_smallest, us);
    m_largest = m_count == 0 ? us : std::max(m_largest, us);
    ++m_count;
}

std::optional<std::int64_t> ReplyTimes::MedianUs() const
{
    if (m_count == 0)
        return std::nullopt;
    // The times at ranks (count - 1) / 2 and count / 2, counted from the shortest.
    const std::int64_t lowRank = (m_count - 1) / 2, highRank = m_count / 2;
    // A bucket's middle may lie beyond every time it holds: the times seen bound it.
    auto time = [this](std::uint32_t bucket) { return std::clamp(TimeOf(bucket), m_smallest, m_largest); };
    std::optional<std::int64_t> low;
    std::int64_t seen = 0;
    for (const auto& [bucket, n] : m_buckets) {
        seen += n;
        if (!low && seen > lowRank)
            low = time(bucket);
        if (seen > highRank)
            return (*low + time(bucket)) / 2;
    }
    return low;
}

std::optional<std::int64_t> ReplyTimes::LargestUs() const
{
    if (m_count == 0)
        return std::nullopt;
    return m_largest;
}

} // namespace monitor
