/*
 * Turns a client's byte stream into line requests and the line's answers back into stream replies.
 * RequestStream wraps a request framer set to MBAP or RTU, and each Next converts one cut into an
 * RTU request for the line. Invalid input empties the buffer: RTU over TCP reports it as Dropped,
 * while Modbus TCP closes for good.
 */
#include "tcp_framing.h"

namespace tcpgw {

RequestStream::RequestStream(Mode mode)
    : m_mode(mode)
    , m_framer(mode == Mode::ModbusTcp ? modbus::Encoding::Mbap : modbus::Encoding::Rtu, modbus::Direction::Request, kBufferBytes)
{
}

void RequestStream::Feed(const std::uint8_t* data, std::size_t n)
{
    // Once closed, bytes are discarded, so every later Next returns Close.
    if (!m_closed)
        m_framer.Feed(data, n);
}

RequestStream::Result RequestStream::Next()
{
    if (m_closed)
        return {Status::Close, {}, "closed"};
    modbus::StreamFramer::Cut cut = m_framer.Next();
    switch (cut.status) {
    case modbus::StreamFramer::Status::NeedMore:
        return {};
    case modbus::StreamFramer::Status::Invalid:
        m_framer.DropAll();
        if (m_mode == Mode::RtuOverTcp)
            return {Status::Dropped, {}, cut.why};
        m_closed = true;
        return {Status::Close, {}, cut.why};
    case modbus::StreamFramer::Status::Frame:
        break;
    }
    Result result;
    result.status = Status::Request;
    result.request.transaction = cut.frame.transaction;
    // Modbus TCP frames are re-encoded as RTU, CRC added; RTU over TCP passes the received wire
    // bytes on unchanged.
    result.request.rtu = m_mode == Mode::ModbusTcp ? modbus::EncodeRtu(cut.frame) : std::move(cut.wire);
    return result;
}

Bytes GatewayException(const Request& request, std::uint8_t code)
{
    // Requests too short for a unit or function fall back to 0 for it.
    const std::uint8_t unit = request.rtu.empty() ? 0 : request.rtu[0];
    const std::uint8_t function = request.rtu.size() < 2 ? 0 : request.rtu[1];
    return modbus::EncodeRtu(unit, {static_cast<std::uint8_t>(function | modbus::fn::kExceptionBit), {code}});
}

std::optional<Bytes> GatewayReply(Mode mode, const Request& request, const std::optional<Bytes>& lineAnswer)
{
    if (mode == Mode::RtuOverTcp)
        return lineAnswer;
    // Station, at least a function, and the CRC; anything shorter is no answer.
    const Bytes answer = lineAnswer && lineAnswer->size() >= 4 ? *lineAnswer : GatewayException(request, modbus::exception::kGatewayTargetFailed);
    // The answer's own station is not the unit: the reply carries the unit of the request.
    modbus::Frame frame{request.rtu.empty() ? std::uint8_t{0} : request.rtu[0], request.transaction,
                        {answer[1], Bytes(answer.begin() + 2, answer.end() - 2)}};
    // The PDU is answer[1] plus everything between it and the two CRC bytes. An answer of 01 03 02
    // 00 2A plus CRC gives function 03 and data 02 00 2A.
    return modbus::EncodeMbap(frame);
}

} // namespace tcpgw
