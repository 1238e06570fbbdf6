// The frames serve keeps for GET /api/traffic and sends as `frame` events. A frame is kept as
// it came (its bytes and times) and written as JSON only when someone asks for it: at once when
// an event stream listens (the text is then kept too), else when a tab loads the traffic. So a
// line that nobody watches costs no JSON per frame.
#pragma once

#include "codec.h"
#include "meaning.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace serve {

struct FrameRecord {
    std::int64_t unixMs = 0;  // wall-clock time, ms since the epoch
    std::int64_t sinceMs = 0; // ms since serve started
    bool sent = false;
    Bytes wire;    // as on the wire
    Bytes request; // the request in RTU form, for the meaning
    Bytes reply;   // a received frame's reply in RTU form, or as it came when not decoded
};

// What a frame is, as a word the page shows in its own language and marks errors by: request,
// reply, exception (a reply with the exception bit), bad_crc (a reply that did not check).
const char* FrameKind(const FrameRecord& frame);

// {"dir", "hex", "kind", "meaning", "time", "time_ms"}, written as kv31ctl's compact JSON writes that
// object (keys in byte order).
std::string FrameText(const FrameRecord& frame, const monitor::Describer& describer);

// The last `capacity` frames, each with its text when it has been written, else its record.
class TrafficRing {
public:
    explicit TrafficRing(std::size_t capacity);

    // `text` empty: written later from `record`.
    void Keep(FrameRecord record, std::string text);

    struct Kept {
        FrameRecord record;
        std::string text;
    };
    // Oldest first.
    std::vector<Kept> Frames() const;

private:
    std::size_t m_capacity;
    std::vector<Kept> m_frames; // a ring once full: m_next is the oldest
    std::size_t m_next = 0;
};

} // namespace serve
