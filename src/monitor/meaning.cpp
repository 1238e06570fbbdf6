/*
 * Raw RTU frames (station, function, data, CRC) are turned into text lines built from the Words
 * templates through Fill. Request and Reply choose between module terms, which are register names
 * and formatted values from the kv31 map for stations in m_modules, and a generic form in hex and
 * decimal. Named is the shared parser of a request's addresses and written values, and ReadOf,
 * Reply and Registers reuse it to pair a reply's words with the registers asked. RequestLine,
 * ReplyLine and FrameLine put the station in front, and RecordLine words a traffic Record by its
 * kind. FrameLine runs a frame that does not check through a TrafficDecoder to get that same
 * wording.
 */
#include "meaning.h"

#include "numbers.h"
#include "pdu.h"
#include "text.h"

namespace monitor {

namespace {

// The value is given in hex, with the decimal in parentheses after it.
std::string Generic(std::uint16_t v)
{
    return Hex4(v) + " (" + std::to_string(v) + ")";
}

// A coil's value in a write: ON (0xFF00), OFF (0x0000), or what else it carries.
std::string CoilText(std::uint16_t v)
{
    return v == 0xFF00 ? "ON" : v == 0x0000 ? "OFF" : Generic(v);
}

// The PDU's data of an RTU frame: between the function and the CRC.
Bytes DataOf(const Bytes& wire)
{
    // The station and the function in front and the two CRC bytes behind are left out. For
    // example, an 8-byte read request yields 4 bytes, the address and the count.
    return wire.size() >= 4 ? Bytes(wire.begin() + 2, wire.end() - 2) : Bytes{};
}

bool IsRead(std::uint8_t function)
{
    return function == modbus::fn::kReadHolding || function == modbus::fn::kReadInput;
}

} // namespace

// Only %1 and %2 are replaced, and any other % stays as it is. Put-in text is not scanned again,
// so a %1 inside `a` stays literal. For example, Fill("%1 -> %2", "read id", "ok") gives "read id
// -> ok".
std::string Fill(const std::string& text, const std::string& a, const std::string& b)
{
    std::string out;
    out.reserve(text.size() + a.size() + b.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? a : b;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Describer::Describer(Words words, kv31::Unit unit)
    : m_words(std::move(words))
    , m_unit(unit)
{
    // Every station counts as a module until SetModuleStations says otherwise.
    m_modules.set();
    // The default lets Reply call exceptionName without a check. functionName gets no default,
    // because FunctionName falls back by itself.
    if (!m_words.exceptionName)
        m_words.exceptionName = [](std::uint8_t code) { return std::string(modbus::ExceptionName(code)); };
}

std::string Describer::FunctionName(std::uint8_t function) const
{
    if (m_words.functionName)
        return m_words.functionName(function);
    const std::string_view name = modbus::FunctionName(function);
    if (!name.empty())
        return std::string(name);
    return "function 0x" + HexDigits(function, 2);
}

std::string Describer::Station(std::uint8_t station) const
{
    // Only %1 is given, so a %2 in the station text becomes empty.
    return Fill(m_words.station, std::to_string(station));
}

std::string Describer::Label(const RegisterValue& v)
{
    if (v.entry && !v.entry->name.empty())
        return v.entry->name;
    // A command register has no value name: its help begins with what it does.
    if (v.entry && v.entry->kind == kv31::ValueKind::Key)
        return v.entry->help.substr(0, v.entry->help.find(':'));
    return Hex4(v.address);
}

std::string Describer::ValueText(const RegisterValue& v) const
{
    // Command registers fall through to the generic hex and decimal.
    if (v.entry && v.entry->kind != kv31::ValueKind::Key)
        return kv31::FormatValue(*v.entry, v.raw, m_unit);
    return Generic(v.raw);
}

std::vector<RegisterValue> Describer::Named(const Bytes& request) const
{
    std::vector<RegisterValue> out;
    // 8 bytes is the size of a read or single-write request with its CRC; anything shorter names
    // nothing.
    if (request.size() < 8)
        return out;
    const std::uint8_t station = request[0], function = request[1];
    const std::uint16_t address = modbus::Word(request, 2);
    auto entry = [&](std::uint16_t reg) -> const kv31::RegisterEntry* {
        if (!IsModule(station))
            return nullptr;
        // Reads look up their own function's table and writes look up the holding-register table.
        // Stations that are not modules get null, so their registers are told by address.
        return kv31::RegisterAt(IsRead(function) ? function : modbus::fn::kReadHolding, reg);
    };
    if (IsRead(function) && request.size() == 8) {
        // A read of more than it may ask is told by its count, not as so many registers.
        const std::uint16_t count = modbus::Word(request, 4);
        // An empty result sends Request to GenericRequest, where Span tells the count against the
        // limit.
        if (count > modbus::MaxReadCount(function))
            return out;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The address wraps at 16 bits. For example, address 0xFFFF with count 2 gives 0xFFFF
            // and then 0x0000.
            const auto reg = static_cast<std::uint16_t>(address + i);
            out.push_back({reg, 0, entry(reg)});
        }
    } else if (function == modbus::fn::kWriteSingle && request.size() == 8) {
        out.push_back({address, modbus::Word(request, 4), entry(address)});
    } else if (function == modbus::fn::kWriteMultiple && request.size() >= 9) {
        const std::size_t bytes = request[6];
        // The loop stops at whichever ends first, the byte count or the bytes before the CRC. For
        // example, 01 10 00 05 00 01 02 12 34 plus the CRC gives one value, 0x1234 at 0x0005.
        for (std::size_t i = 0; i + 1 < bytes && 7 + i + 1 < request.size() - 2; i += 2) {
            const auto reg = static_cast<std::uint16_t>(address + i / 2);
            out.push_back({reg, modbus::Word(request, 7 + i), entry(reg)});
        }
    }
    return out;
}

std::vector<RegisterValue> Describer::ReadOf(const Bytes& request) const
{
    if (request.size() >= 2 && IsRead(request[1]))
        return Named(request);
    std::vector<RegisterValue> out;
    // Function 17 needs at least 13 bytes: station, function, 9 header bytes and the CRC. Its read
    // part has no map entries.
    if (request.size() >= 13 && request[1] == modbus::fn::kReadWriteMultiple) {
        const std::uint16_t address = modbus::Word(request, 2), count = modbus::Word(request, 4);
        for (std::uint32_t i = 0; i < count && i < modbus::MaxReadCount(request[1]); ++i)
            out.push_back({static_cast<std::uint16_t>(address + i), 0, nullptr});
    }
    return out;
}

std::string Describer::Span(std::uint16_t address, std::uint16_t count, std::uint16_t most) const
{
    const std::string span = Fill(m_words.registers, Hex4(address), std::to_string(count));
    // A `most` of 0 means no bound. A count of 0, or one above `most`, is wrapped in readLimit
    // along with the limit.
    if (most != 0 && (count == 0 || count > most))
        return Fill(m_words.readLimit, span, std::to_string(most));
    return span;
}

std::string Describer::GenericRequest(const Bytes& request) const
{
    namespace fn = modbus::fn;
    // The frame must hold at least a station and a function.
    const std::uint8_t function = request[1];
    const Bytes data = DataOf(request);
    auto word = [&](std::size_t at) { return modbus::Word(data, at); };
    switch (function) {
    case fn::kReadCoils:
    case fn::kReadDiscreteInputs:
    case fn::kReadHolding:
    case fn::kReadInput:
        if (data.size() == 4)
            return Span(word(0), word(2), modbus::MaxReadCount(function));
        break;
    case fn::kWriteCoil:
        if (data.size() == 4)
            return Hex4(word(0)) + " = " + CoilText(word(2));
        break;
    case fn::kWriteSingle:
    case fn::kWriteMultiple: {
        // Only the first address is shown, followed by every value in order. A request too short
        // for Named falls to the hex dump.
        const std::vector<RegisterValue> named = Named(request);
        if (named.empty())
            break;
        std::string values;
        for (const RegisterValue& v : named)
            values += (values.empty() ? "" : ", ") + Generic(v.raw);
        return Hex4(named.front().address) + " = " + values;
    }
    case fn::kWriteCoils:
        // Address, count, byte count, then the coils' bits, the first in the lowest bit.
        if (data.size() >= 5)
            return Span(word(0), word(2)) + (data.size() > 5 ? " = " + GetHEXString(Bytes(data.begin() + 5, data.end())) : "");
        break;
    case fn::kReadWriteMultiple:
        // Read address and count, write address and count, byte count, the values written.
        if (data.size() >= 9)
            return Fill(m_words.read, Span(word(0), word(2), modbus::MaxReadCount(function))) + ", " + Fill(m_words.write, Span(word(4), word(6)));
        break;
    default: break;
    }
    // Empty data gives an empty string, so Request shows the function name alone.
    return data.empty() ? std::string() : GetHEXString(data);
}

std::string Describer::List(const std::vector<RegisterValue>& values, bool withValues) const
{
    std::string out;
    for (const RegisterValue& v : values) {
        if (!out.empty())
            out += ", ";
        out += Label(v);
        if (withValues)
            out += " = " + ValueText(v);
    }
    return out;
}

std::string Describer::Request(const Bytes& request) const
{
    const std::uint8_t station = request[0], function = request[1];
    const std::vector<RegisterValue> named = Named(request);
    // A module station whose request names nothing, such as a read over the limit, is told
    // generically.
    const bool module = IsModule(station) && !named.empty();
    if (module && IsRead(function))
        return Fill(m_words.read, List(named, false));
    if (module)
        return Fill(m_words.write, List(named, true));
    const std::string name = FunctionName(function);
    const std::string told = GenericRequest(request);
    return told.empty() ? name : name + " " + told;
}

std::string Describer::Reply(const Bytes& request, const Bytes& reply) const
{
    const std::uint8_t function = reply[1];
    if (function & modbus::fn::kExceptionBit) {
        // A reply without a code byte is told as code 0.
        const std::uint8_t code = reply.size() > 2 ? reply[2] : 0;
        return Fill(m_words.exception, std::to_string(code), m_words.exceptionName(code));
    }
    // Only the function is compared with the request here; the station is not.
    const bool ofRequest = request.size() >= 8 && request[1] == function;
    if ((IsRead(function) || function == modbus::fn::kReadWriteMultiple) && reply.size() >= 5) {
        std::vector<RegisterValue> values = ofRequest ? ReadOf(request) : std::vector<RegisterValue>{};
        // The count is the smaller of half the byte count and the words actually held before the
        // CRC. For example, a 9-byte reply with byte count 6 gives min(3, 2) = 2.
        const std::size_t count = std::min<std::size_t>(reply[2] / 2u, (reply.size() - 5) / 2);
        // Told in the request's registers only when it holds as many as asked.
        const bool named = ofRequest && values.size() == count;
        values.resize(count, RegisterValue{});
        std::string out;
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i].raw = modbus::Word(reply, 3 + 2 * i);
            out += (out.empty() ? "" : ", ") + (named ? Label(values[i]) + " = " + ValueText(values[i]) : Generic(values[i].raw));
        }
        return out;
    }
    // The whole frame is compared, CRC included, so only an exact echo reads as ok.
    if (ofRequest && request == reply)
        return m_words.ok;
    if (function == modbus::fn::kWriteCoil && reply.size() == 8)
        return Fill(m_words.echo, Hex4(modbus::Word(reply, 2)) + " = " + CoilText(modbus::Word(reply, 4)));
    if (function == modbus::fn::kWriteSingle && reply.size() == 8) {
        const std::vector<RegisterValue> echoed = Named(reply);
        // A single write's echo has the shape of its request, so Named can parse it.
        return Fill(m_words.echo, IsModule(reply[0]) ? List(echoed, true) : Hex4(echoed[0].address) + " = " + Generic(echoed[0].raw));
    }
    if ((function == modbus::fn::kWriteMultiple || function == modbus::fn::kWriteCoils) && reply.size() == 8) {
        // Only the address and the count, bytes 2 to 5, are compared with the request.
        const bool same = ofRequest && std::equal(reply.begin() + 2, reply.begin() + 6, request.begin() + 2);
        return same ? m_words.ok : Fill(m_words.echo, Span(modbus::Word(reply, 2), modbus::Word(reply, 4)));
    }
    const Bytes data = DataOf(reply);
    return GetHEXString(data);
}

std::string Describer::RequestLine(const Bytes& request) const
{
    if (request.size() < 4)
        return {};
    return Station(request[0]) + ": " + Request(request);
}

std::string Describer::ReplyLine(const Bytes& request, const Bytes& reply) const
{
    if (reply.size() < 4)
        return {};
    // A read's reply that holds another count of registers than asked is not told in the
    // request's registers (a write's other echo already says "echo").
    if (IsRead(reply[1]) && request.size() >= 8 && request[0] == reply[0] && request[1] == reply[1] && !ReplyFits(request, reply))
        return Station(reply[0]) + ": " + Fill(m_words.wrongReply, Reply({}, reply));
    return Station(reply[0]) + ": " + Reply(request, reply);
}

std::string Describer::FrameLine(const Bytes& request, const Bytes& reply) const
{
    if (reply.empty())
        return RequestLine(request);
    // Anything that is not a reply with a checking CRC goes through a TrafficDecoder, and each
    // record it yields is worded by RecordLine.
    if (reply.size() >= 4 && CrcChecks(reply.data(), reply.size()))
        return ReplyLine(request, reply);
    std::string lines;
    TrafficDecoder decoder;
    decoder.onRecord = [&](const Record& r) { lines += (lines.empty() ? "" : "; ") + RecordLine(r); };
    decoder.Feed(reply, 0);
    decoder.Finish(0);
    return lines;
}

std::string Describer::RecordLine(const Record& r) const
{
    using K = Record::Kind;
    // The reply time is in microseconds and is shown in ms with one decimal. For example, 9100
    // becomes "9.1 ms".
    const std::string took = r.ReplyUs() ? "  (" + Fill(m_words.replyTime, FixedText(static_cast<double>(*r.ReplyUs()) / 1000.0, 1)) + ")" : "";
    switch (r.kind) {
    case K::Exchange:
        return Station(r.request->wire[0]) + "  " + Fill(m_words.answered, Request(r.request->wire), Reply(r.request->wire, r.reply->wire)) + took;
    case K::NoReply: return Station(r.request->wire[0]) + "  " + Fill(m_words.answered, Request(r.request->wire), m_words.noReply);
    case K::Broadcast: return Station(r.request->wire[0]) + "  " + Fill(m_words.answered, Request(r.request->wire), m_words.broadcast);
    case K::BadReply:
        return Station(r.request->wire[0]) + "  "
             + Fill(m_words.answered, Request(r.request->wire), Fill(m_words.badReply, GetHEXString(r.reply->wire))) + took;
    case K::WrongReply:
        // The reply is told as it stands, not in the request's registers, which it does not hold.
        return Station(r.request->wire[0]) + "  "
             + Fill(m_words.answered, Request(r.request->wire), Fill(m_words.wrongReply, Reply({}, r.reply->wire))) + took;
    case K::Unrequested:
        return Station(r.reply->wire[0]) + "  "
             + Fill(m_words.unrequested, FunctionName(static_cast<std::uint8_t>(r.reply->wire[1] & ~modbus::fn::kExceptionBit)) + ": "
                                             + Reply({}, r.reply->wire));
    case K::BadCrc: return Station(r.reply->wire[0]) + "  " + Fill(m_words.badCrc, GetHEXString(r.reply->wire));
    case K::Noise: return Fill(m_words.noise, std::to_string(r.reply->wire.size()), GetHEXString(r.reply->wire));
    }
    return {};
}

std::vector<RegisterValue> Describer::Registers(const Record& r) const
{
    // A reply that does not fit its request names no registers.
    if (!r.request || r.kind == Record::Kind::WrongReply)
        return {};
    const Bytes& request = r.request->wire;
    std::vector<RegisterValue> named = Named(request);
    // A read takes its values from the reply, so an exception or a short reply yields none. A
    // write keeps the values Named parsed.
    if (IsRead(request[1])) {
        if (r.kind != Record::Kind::Exchange || (r.reply->wire[1] & modbus::fn::kExceptionBit) || r.reply->wire.size() < 5)
            return {};
        const Bytes& reply = r.reply->wire;
        // The result is cut to the fewest of the registers asked, half the byte count and the
        // words present.
        named.resize(std::min<std::size_t>(named.size(), std::min<std::size_t>(reply[2] / 2u, (reply.size() - 5) / 2)));
        for (std::size_t i = 0; i < named.size(); ++i)
            named[i].raw = modbus::Word(reply, 3 + 2 * i);
    }
    return named;
}

} // namespace monitor
