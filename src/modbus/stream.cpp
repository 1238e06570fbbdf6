#include "stream.h"

#include <algorithm>
#include <cstdio>

namespace modbus {

namespace {
std::string Hex(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}
} // namespace

StreamFramer::StreamFramer(Encoding encoding, Direction direction, std::size_t capacity)
    : m_encoding(encoding)
    , m_direction(direction)
    , m_capacity(std::max(capacity, encoding == Encoding::Rtu ? kRtuMaxBytes : kMbapMaxBytes))
{
}

std::size_t StreamFramer::Feed(const std::uint8_t* data, std::size_t size)
{
    const std::size_t take = std::min(size, Room());
    m_buffer.insert(m_buffer.end(), data, data + take);
    return take;
}

void StreamFramer::Drop(std::size_t count)
{
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_buffer.size())));
}

StreamFramer::Cut StreamFramer::Next()
{
    return m_encoding == Encoding::Rtu ? NextRtu() : NextMbap();
}

StreamFramer::Cut StreamFramer::Take(std::size_t length, Frame frame)
{
    Cut cut;
    cut.status = Status::Frame;
    cut.frame = std::move(frame);
    cut.wire.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
    Drop(length);
    return cut;
}

StreamFramer::Cut StreamFramer::NextRtu()
{
    const std::size_t length = RtuLength(m_direction, m_buffer);
    if (length == 0)
        return {};
    if (length == kUnknownLength)
        return {Status::Invalid, {}, {}, "function " + Hex(m_buffer[1]) + " has no known length"};
    if (length > kRtuMaxBytes)
        return {Status::Invalid, {}, {}, "a frame of " + std::to_string(length) + " bytes is longer than Modbus allows"};
    if (m_buffer.size() < length)
        return {};
    std::optional<Frame> frame = DecodeRtu(m_buffer.data(), length);
    if (!frame)
        return {Status::Invalid, {}, {}, "bad CRC"};
    return Take(length, std::move(*frame));
}

StreamFramer::Cut StreamFramer::NextMbap()
{
    // The header is judged as soon as its fields are in, so a bad one never waits for more.
    if (std::string fault = MbapHeaderFault(m_direction, m_buffer.data(), m_buffer.size()); !fault.empty())
        return {Status::Invalid, {}, {}, std::move(fault)};
    const std::size_t length = MbapLength(m_direction, m_buffer);
    if (length == 0 || m_buffer.size() < length)
        return {};
    std::optional<Frame> frame = DecodeMbap(m_direction, m_buffer.data(), length);
    return Take(length, std::move(*frame));
}

} // namespace modbus
