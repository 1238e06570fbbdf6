// The simulator's TCP request handling: a client's byte stream cut into requests (Modbus TCP
// or RTU over TCP), answered by the modules behind the gateway and wrapped for the stream.
#include "tcp_framing.h"
#include "tcp_gateway.h"

#include <cstddef>
#include <cstdint>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool CrcOk(const Bytes& frame)
{
    return frame.size() >= 4 && CheckCRC(frame, static_cast<std::int16_t>(frame.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the mode; then bursts as they arrive: a length byte, then that
    // many bytes, taken as far as the framer has room (the rest waits, as in the socket).
    const tcpgw::Mode mode = (data[0] & 1) ? tcpgw::Mode::RtuOverTcp : tcpgw::Mode::ModbusTcp;
    std::int64_t clock = 0;
    TcpGateway gateway(Knobs{}, [](const std::string&) {}, [&clock] { return clock; });
    ModuleConfig five;
    five.address = 5;
    gateway.AddModule(ModuleConfig{});
    gateway.AddModule(five);
    tcpgw::RequestStream framer(mode);

    std::size_t at = 1;
    bool closed = false;
    while (at < size && !closed) {
        const std::size_t length = data[at++];
        std::size_t n = std::min(length, size - at);
        while (n > 0 && !closed) {
            const std::size_t take = std::min(n, framer.Room());
            Check(take > 0 || framer.Room() == 0);
            framer.Feed(data + at, take);
            at += take;
            n -= take;
            Check(framer.Buffered() <= tcpgw::kBufferBytes);
            for (;;) {
                const tcpgw::RequestStream::Result r = framer.Next();
                if (r.status == tcpgw::RequestStream::Status::NeedMore)
                    break;
                if (r.status == tcpgw::RequestStream::Status::Close) {
                    Check(mode == tcpgw::Mode::ModbusTcp && framer.Room() == 0 && framer.Buffered() == 0);
                    closed = true;
                    break;
                }
                if (r.status == tcpgw::RequestStream::Status::Dropped) {
                    Check(mode == tcpgw::Mode::RtuOverTcp && framer.Buffered() == 0);
                    continue;
                }
                const Bytes& rtu = r.request.rtu;
                Check(CrcOk(rtu) && rtu.size() <= 9 + 255);
                const std::optional<Bytes> answer = gateway.AnswerOnLine(rtu);
                if (answer)
                    Check(CrcOk(*answer) && answer->size() <= modbus::kRtuMaxBytes && (*answer)[0] == rtu[0]);
                const std::optional<Bytes> reply = tcpgw::GatewayReply(mode, r.request, answer);
                if (mode == tcpgw::Mode::RtuOverTcp) {
                    Check(reply == answer);
                } else {
                    // Every request gets an MBAP reply: its transaction and unit, protocol 0,
                    // a length that counts what follows it.
                    Check(reply && reply->size() >= 9 && reply->size() <= 7 + modbus::kMaxPduBytes);
                    const Bytes& m = *reply;
                    Check((m[0] << 8 | m[1]) == r.request.transaction && m[2] == 0 && m[3] == 0);
                    Check(static_cast<std::size_t>(m[4] << 8 | m[5]) == m.size() - 6 && m[6] == rtu[0]);
                    Check(answer || (m[7] == (rtu[1] | 0x80) && m[8] == modbus::exception::kGatewayTargetFailed));
                }
            }
        }
        clock += 20;
    }
    return 0;
}
