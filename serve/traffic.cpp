/*
 * Names and formats the bus frames serve keeps, and holds the latest ones in a ring of fixed
 * capacity: Keep appends until the capacity is reached, then overwrites the oldest slot, and
 * Frames copies them out oldest first.
 */
#include "traffic.h"

#include "json.h"
#include "wall_clock.h"

namespace serve {

const char* FrameKind(const FrameRecord& f)
{
    if (f.sent)
        return "request";
    const Bytes& r = f.reply;
    // At least four bytes and a passing CRC make a reply; the high bit of its second byte marks an
    // exception.
    if (r.size() >= 4 && CrcChecks(r.data(), r.size()))
        return (r[1] & 0x80) != 0 ? "exception" : "reply";
    return "bad_crc";
}

std::string FrameText(const FrameRecord& f, const monitor::Describer& describer)
{
    std::string out;
    out.reserve(192);
    out += f.sent ? R"({"dir":"sent","hex":)" : R"({"dir":"received","hex":)";
    ctl::AppendJsonString(out, GetHEXString(f.wire));
    out += R"(,"kind":")";
    out += FrameKind(f);
    out += R"(","meaning":)";
    ctl::AppendJsonString(out, describer.FrameLine(f.request, f.reply));
    out += R"(,"time":)";
    ctl::AppendJsonString(out, ctl::UtcTimestamp(f.unixMs));
    out += R"(,"time_ms":)";
    out += std::to_string(f.sinceMs);
    out += '}';
    return out;
}

TrafficRing::TrafficRing(std::size_t capacity)
    : m_capacity(capacity)
{
    m_frames.reserve(capacity);
}

void TrafficRing::Keep(FrameRecord record, std::string text)
{
    if (m_capacity == 0)
        return;
    Kept kept{std::move(record), std::move(text)};
    if (m_frames.size() < m_capacity) {
        m_frames.push_back(std::move(kept));
        return;
    }
    // Once full, the slot at m_next is the oldest. With capacity 3, five frames leave [f4, f5, f3]
    // and m_next 2, which Frames reads back as f3, f4, f5.
    m_frames[m_next] = std::move(kept);
    m_next = (m_next + 1) % m_capacity;
}

std::vector<TrafficRing::Kept> TrafficRing::Frames() const
{
    std::vector<Kept> frames;
    frames.reserve(m_frames.size());
    for (std::size_t i = 0; i < m_frames.size(); ++i)
        frames.push_back(m_frames[(m_next + i) % m_frames.size()]);
    return frames;
}

} // namespace serve
