// Collects the bytes of one Modbus RTU frame until the line falls silent. No frame is longer
// than modbus::kRtuMaxBytes: a longer burst is dropped whole and the assembler starts afresh
// at the next silence, so a gap-free flood costs no memory.
#pragma once

#include "codec.h"
#include "rtu.h"

#include <chrono>
#include <optional>

class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    // Adds bytes that arrived at `now`. True when this call began dropping an oversized frame.
    bool Add(const std::uint8_t* data, std::size_t n, Clock::time_point now)
    {
        if (n == 0)
            return false;
        m_lastByte = now;
        m_pending = true;
        if (m_overflow)
            return false;
        if (m_frame.size() + n > modbus::kRtuMaxBytes) {
            m_overflow = true;
            m_frame.clear();
            m_frame.shrink_to_fit();
            return true;
        }
        m_frame.insert(m_frame.end(), data, data + n);
        return false;
    }

    // After `gap` of silence: the frame, or nothing when it was dropped for its size (or when
    // nothing is pending or the line is not yet silent).
    std::optional<Bytes> Take(Clock::time_point now, Clock::duration gap)
    {
        if (!m_pending || now - m_lastByte < gap)
            return std::nullopt;
        const bool dropped = m_overflow;
        m_pending = false;
        m_overflow = false;
        Bytes frame;
        frame.swap(m_frame);
        if (dropped)
            return std::nullopt;
        return frame;
    }

    bool Pending() const { return m_pending; }
    Clock::time_point LastByte() const { return m_lastByte; }
    std::size_t Buffered() const { return m_frame.size(); }

private:
    Bytes m_frame;
    Clock::time_point m_lastByte{};
    bool m_pending = false;
    bool m_overflow = false;
};
