#include "request.h"

namespace kv31 {

namespace {
std::uint16_t Word(const Bytes& f, std::size_t at)
{
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}
void PutWord(Bytes& f, std::uint16_t w)
{
    f.push_back(static_cast<std::uint8_t>(w >> 8));
    f.push_back(static_cast<std::uint8_t>(w & 0xFF));
}
} // namespace

std::string_view ExceptionName(std::uint8_t code)
{
    switch (code) {
    case exception::kIllegalFunction: return "illegal function";
    case exception::kIllegalDataAddress: return "illegal data address";
    case exception::kIllegalDataValue: return "illegal data value";
    case 0x04: return "server device failure";
    case 0x06: return "server device busy";
    // From a gateway in front of the module rather than from the module itself.
    case 0x0A: return "gateway: no path to the target";
    case 0x0B: return "gateway: the target did not answer";
    default: return "exception";
    }
}

int ModuleRateOfCode(std::uint16_t code)
{
    return code < kModuleBaudRates.size() ? kModuleBaudRates[code] : 0;
}

std::optional<std::uint16_t> ModuleCodeOfRate(int rate)
{
    if (rate <= 0)
        return std::nullopt;
    for (std::size_t i = 0; i < kModuleBaudRates.size(); ++i)
        if (kModuleBaudRates[i] == rate)
            return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

Request ReadHolding(std::uint16_t reg, std::uint16_t count)
{
    return {fn::kReadHolding, reg, count, {}};
}

Request ReadInput(std::uint16_t reg, std::uint16_t count)
{
    return {fn::kReadInput, reg, count, {}};
}

Request WriteSingle(std::uint16_t reg, std::uint16_t value)
{
    return {fn::kWriteSingle, reg, 1, {value}};
}

Request WriteMultiple(std::uint16_t reg, std::vector<std::uint16_t> values)
{
    const auto count = static_cast<std::uint16_t>(values.size());
    return {fn::kWriteMultiple, reg, count, std::move(values)};
}

void AppendCrc(Bytes& frame)
{
    std::uint8_t lo = 0, hi = 0;
    GetCRC(frame, static_cast<std::int16_t>(std::min<std::size_t>(frame.size(), 32767)), lo, hi);
    frame.push_back(lo);
    frame.push_back(hi);
}

Bytes RequestFrame(std::uint8_t station, const Request& request)
{
    Bytes f{station, request.function};
    PutWord(f, request.reg);
    switch (request.function) {
    case fn::kWriteSingle:
        PutWord(f, request.values.empty() ? 0 : request.values.front());
        break;
    case fn::kWriteMultiple:
        PutWord(f, request.count);
        f.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
        for (std::uint16_t v : request.values)
            PutWord(f, v);
        break;
    default:
        PutWord(f, request.count);
        break;
    }
    AppendCrc(f);
    return f;
}

std::optional<Request> ParseRequest(const Bytes& body, std::uint8_t* station, RequestFault* fault)
{
    RequestFault ignored = RequestFault::None;
    RequestFault& why = fault ? *fault : ignored;
    why = RequestFault::None;
    if (body.size() < 2) {
        why = RequestFault::Short;
        return std::nullopt;
    }
    Request r;
    r.function = body[1];
    switch (r.function) {
    case fn::kReadHolding:
    case fn::kReadInput:
        if (body.size() != 6) {
            why = RequestFault::Length;
            return std::nullopt;
        }
        r.reg = Word(body, 2);
        r.count = Word(body, 4);
        break;
    case fn::kWriteSingle:
        if (body.size() != 6) {
            why = RequestFault::Length;
            return std::nullopt;
        }
        r.reg = Word(body, 2);
        r.values = {Word(body, 4)};
        break;
    case fn::kWriteMultiple: {
        if (body.size() < 7 || body.size() != 7u + body[6]) {
            why = RequestFault::Length;
            return std::nullopt;
        }
        r.reg = Word(body, 2);
        r.count = Word(body, 4);
        if (body[6] != r.count * 2) {
            why = RequestFault::ByteCount;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < r.count; ++i)
            r.values.push_back(Word(body, 7 + 2 * i));
        break;
    }
    default:
        why = RequestFault::UnknownFunction;
        return std::nullopt;
    }
    if (station)
        *station = body[0];
    return r;
}

std::size_t ExpectedReplyLength(const Request& request)
{
    switch (request.function) {
    case fn::kReadHolding:
    case fn::kReadInput: return 5u + 2u * request.count;
    default: return 8;
    }
}

ReplyCheck CheckReply(std::uint8_t station, const Request& request, const Bytes& reply)
{
    if (reply.size() < 2)
        return ReplyCheck::Mismatch;
    if (station != kBroadcastStation && reply[0] != station)
        return ReplyCheck::OtherStation;
    if (reply[1] == (request.function | fn::kExceptionBit))
        return reply.size() == 5 ? ReplyCheck::Exception : ReplyCheck::Mismatch;
    if (reply[1] != request.function || reply.size() != ExpectedReplyLength(request))
        return ReplyCheck::Mismatch;
    switch (request.function) {
    case fn::kReadHolding:
    case fn::kReadInput:
        return reply[2] == request.count * 2 ? ReplyCheck::Answer : ReplyCheck::Mismatch;
    case fn::kWriteSingle:
        return Word(reply, 2) == request.reg ? ReplyCheck::Answer : ReplyCheck::Mismatch;
    case fn::kWriteMultiple:
        return Word(reply, 2) == request.reg && Word(reply, 4) == request.count ? ReplyCheck::Answer : ReplyCheck::Mismatch;
    default:
        return ReplyCheck::Mismatch;
    }
}

std::uint16_t ReplyValue(const Bytes& reply, std::size_t i)
{
    return Word(reply, 3 + 2 * i);
}

} // namespace kv31
