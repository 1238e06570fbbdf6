#include "mbap_rtu.h"

#include <algorithm>

namespace mbap {

namespace {
std::uint16_t Word(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
} // namespace

Bytes FromRtu(const Bytes& rtu, std::uint16_t transaction)
{
    // Station, function and CRC at least; the unit and PDU must fit the length field's bound.
    if (rtu.size() < 4 || rtu.size() - 2 > kMaxLength || !CheckCRC(rtu, static_cast<std::int16_t>(rtu.size())))
        return {};
    const std::size_t length = rtu.size() - 2;
    Bytes wire;
    wire.reserve(kHeaderBytes + length);
    wire.push_back(static_cast<std::uint8_t>(transaction >> 8));
    wire.push_back(static_cast<std::uint8_t>(transaction & 0xFF));
    wire.push_back(0); // protocol: Modbus
    wire.push_back(0);
    wire.push_back(static_cast<std::uint8_t>(length >> 8));
    wire.push_back(static_cast<std::uint8_t>(length & 0xFF));
    wire.insert(wire.end(), rtu.begin(), rtu.end() - 2);
    return wire;
}

void ReplyStream::Feed(const std::uint8_t* data, std::size_t size, Bytes& rtu)
{
    while (size > 0) {
        // Take no more than the reply being cut needs, so the buffer never holds more than one.
        std::size_t want = kHeaderBytes;
        if (m_buffer.size() >= kHeaderBytes)
            want += Word(m_buffer, 4);
        const std::size_t take = std::min(size, want - m_buffer.size());
        m_buffer.insert(m_buffer.end(), data, data + take);
        data += take;
        size -= take;
        if (m_buffer.size() == kHeaderBytes) {
            const std::uint16_t length = Word(m_buffer, 4);
            // The unit and a function at least.
            if (Word(m_buffer, 2) != 0 || length < 2 || length > kMaxLength) {
                ++m_garbled;
                m_buffer.clear();
                return;
            }
            continue;
        }
        if (m_buffer.size() < kHeaderBytes || m_buffer.size() < kHeaderBytes + Word(m_buffer, 4))
            continue;
        if (m_expecting && Word(m_buffer, 0) == m_expected) {
            Bytes frame(m_buffer.begin() + kHeaderBytes, m_buffer.end());
            std::uint8_t lo = 0, hi = 0;
            GetCRC(frame, static_cast<std::int16_t>(frame.size()), lo, hi);
            frame.push_back(lo);
            frame.push_back(hi);
            rtu.insert(rtu.end(), frame.begin(), frame.end());
            m_expecting = false; // one reply a request
        } else {
            ++m_mismatched;
        }
        m_buffer.clear();
    }
}

} // namespace mbap
