// Replies of a Modbus TCP gateway as the exchange engine reads them: after a request, arbitrary
// bytes arrive in pieces on a virtual connection (with the header's transaction, protocol,
// length and unit made right or left as they are). Whatever the engine makes of them, an
// answer or exception must be one whole reply of the request's transaction and protocol 0,
// handed on as its frame (unit, transaction and PDU as they came) that the module's reply check
// accepts. The framer is also given the raw bytes directly, at every length.
#include "engine.h"
#include "fake_line.h"
#include "framer.h"
#include "request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

std::uint16_t Word(const Bytes& f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;

    // The framer alone: any length, any header.
    {
        kv31::MbapFramer framer;
        const Bytes raw(data, data + size);
        const std::size_t length = framer.ReplyLength(raw);
        Check(length == 0 || length == kv31::Framer::kUnknownLength || (length >= 9 && length <= modbus::kMbapMaxBytes));
        modbus::Frame frame;
        Check(framer.Decode(raw, frame) != kv31::Framer::Integrity::Ok); // nothing was sent yet
    }

    // Byte 0 picks the request and station, byte 1 the pieces, byte 2 what is made right.
    static const kv31::Request requests[] = {kv31::ReadHolding(kv31::kRegId), kv31::ReadHolding(kv31::kRegPowerOnValue, 2),
                                             kv31::WriteSingle(kv31::kRegOutputValue, 1234), kv31::ReadInput(0, 8)};
    const kv31::Request& request = requests[data[0] % 4];
    const auto station = static_cast<std::uint8_t>(data[0] >> 2);
    const std::uint8_t pieces = data[1], flags = data[2];
    const Bytes reply(data + 3, data + size);

    FakeLine line;
    kv31::MbapFramer framer;
    kv31::Engine engine(line, framer, [&line] { return line.Now(); });
    line.responder = [&](const Bytes& frame, std::int64_t now) {
        Bytes r = reply;
        if ((flags & 1) && r.size() >= 2) { // the request's transaction
            r[0] = frame[0];
            r[1] = frame[1];
        }
        if ((flags & 2) && r.size() >= 4)
            r[2] = r[3] = 0;
        if ((flags & 4) && r.size() >= 6) { // a length that fits the bytes
            const std::size_t length = r.size() - 6;
            r[4] = static_cast<std::uint8_t>(length >> 8);
            r[5] = static_cast<std::uint8_t>(length & 0xFF);
        }
        if ((flags & 8) && r.size() >= 7)
            r[6] = frame[6];
        return FakeLine::Chunked(r, now, 1 + (pieces & 0x0F) * 10, 1u + (pieces >> 4), ((flags >> 4) & 7) * 15);
    };
    kv31::ExchangeOptions options;
    options.responseTimeoutMs = 100;
    options.byteTimeoutMs = 50;
    options.retries = flags >> 7;
    const kv31::ExchangeResult r = engine.Exchange(kv31::FrameOf(station, request), kv31::JudgeReply, options);

    if (r.outcome == kv31::Outcome::Answer || r.outcome == kv31::Outcome::Exception) {
        const Bytes& wire = r.received;
        Check(wire.size() >= 9 && wire.size() <= modbus::kMbapMaxBytes);
        Check(Word(wire, 0) == Word(r.request, 0) && Word(wire, 2) == 0 && Word(wire, 4) == wire.size() - 6);
        Check(r.replied && r.reply.transaction == Word(wire, 0) && r.reply.station == wire[6]);
        Check(r.reply.pdu.function == wire[7] && r.reply.pdu.data == Bytes(wire.begin() + 8, wire.end()));
        const modbus::ReplyVerdict verdict = kv31::JudgeReply(kv31::FrameOf(station, request), r.reply);
        Check(verdict == (r.outcome == kv31::Outcome::Answer ? modbus::ReplyVerdict::Accepted : modbus::ReplyVerdict::Exception));
        if (r.outcome == kv31::Outcome::Answer && request.function == kv31::fn::kReadHolding)
            Check(r.reply.pdu.data[0] == request.count * 2);
    }
    if (r.outcome == kv31::Outcome::Mismatched && !r.replied) {
        // Refused undecoded: another transaction or protocol.
        const Bytes& wire = r.received;
        Check(wire.size() >= 9 && (Word(wire, 0) != Word(r.request, 0) || Word(wire, 2) != 0));
    }
    return 0;
}
