#include "tcp_framing.h"

#include "kv31_protocol.h"
#include "request.h"

#include <algorithm>
#include <cstdio>

namespace tcpgw {

namespace {

std::string Hex(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFFFu);
    return text;
}

std::uint16_t Word(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

} // namespace

std::size_t StreamFramer::Room() const
{
    return m_closed ? 0 : kBufferBytes - m_buffer.size();
}

void StreamFramer::Feed(const std::uint8_t* data, std::size_t n)
{
    n = std::min(n, Room());
    m_buffer.insert(m_buffer.end(), data, data + n);
}

StreamFramer::Result StreamFramer::Next()
{
    if (m_closed)
        return {Status::Close, {}, "closed"};
    Result result = m_mode == Mode::ModbusTcp ? NextMbap() : NextRtu();
    if (result.status == Status::Close) {
        m_closed = true;
        m_buffer.clear();
        m_buffer.shrink_to_fit();
    } else if (result.status == Status::Dropped) {
        m_buffer.clear();
    }
    return result;
}

StreamFramer::Result StreamFramer::NextMbap()
{
    // Judge the header as soon as its fields are in, so a bad one never waits for more.
    if (m_buffer.size() >= 4 && Word(m_buffer, 2) != 0)
        return {Status::Close, {}, "protocol id " + Hex(Word(m_buffer, 2)) + " is not Modbus"};
    if (m_buffer.size() < 6)
        return {};
    const std::size_t length = Word(m_buffer, 4);
    if (length < 2 || length > kMaxPduBytes + 1)
        return {Status::Close, {}, "MBAP length " + std::to_string(length) + " (2..254)"};
    const std::size_t total = 6 + length;
    if (m_buffer.size() < total)
        return {};
    Result result;
    result.status = Status::Request;
    result.request.transaction = Word(m_buffer, 0);
    result.request.rtu.assign(m_buffer.begin() + 6, m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
    kv31::AppendCrc(result.request.rtu);
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
    return result;
}

StreamFramer::Result StreamFramer::NextRtu()
{
    if (m_buffer.size() < 2)
        return {};
    std::size_t length = 0;
    switch (m_buffer[1]) {
    case kv31::fn::kReadHolding:
    case kv31::fn::kReadInput:
    case kv31::fn::kWriteSingle:
        length = 8;
        break;
    case kv31::fn::kWriteMultiple:
        if (m_buffer.size() < 7)
            return {};
        length = 9 + m_buffer[6];
        break;
    default:
        return {Status::Dropped, {}, "function " + Hex(m_buffer[1]) + " has no known length"};
    }
    if (m_buffer.size() < length)
        return {};
    Bytes frame(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
    if (!CheckCRC(frame, static_cast<std::int16_t>(frame.size())))
        return {Status::Dropped, {}, "bad CRC"};
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
    Result result;
    result.status = Status::Request;
    result.request.rtu = std::move(frame);
    return result;
}

Bytes GatewayException(const Request& request, std::uint8_t code)
{
    const std::uint8_t unit = request.rtu.empty() ? 0 : request.rtu[0];
    const std::uint8_t function = request.rtu.size() < 2 ? 0 : request.rtu[1];
    Bytes frame{unit, static_cast<std::uint8_t>(function | kv31::fn::kExceptionBit), code};
    kv31::AppendCrc(frame);
    return frame;
}

std::optional<Bytes> GatewayReply(Mode mode, const Request& request, const std::optional<Bytes>& lineAnswer)
{
    if (mode == Mode::RtuOverTcp)
        return lineAnswer;
    // Station, at least a function, and the CRC; anything shorter is no answer.
    const Bytes answer = lineAnswer && lineAnswer->size() >= 4 ? *lineAnswer : GatewayException(request, kGatewayTargetFailed);
    const std::size_t pdu = answer.size() - 3;
    const std::size_t length = 1 + pdu;
    Bytes out{static_cast<std::uint8_t>(request.transaction >> 8),
              static_cast<std::uint8_t>(request.transaction & 0xFF),
              0,
              0,
              static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length & 0xFF),
              request.rtu.empty() ? std::uint8_t{0} : request.rtu[0]};
    out.insert(out.end(), answer.begin() + 1, answer.end() - 2);
    return out;
}

} // namespace tcpgw
