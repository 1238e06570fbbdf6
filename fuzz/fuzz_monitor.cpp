// The bus monitor's stream decoder. Any bytes in any pieces, with pauses anywhere: no crash,
// what it holds stays within its bound, and every record's line can be told. A clean stream of
// frames a device could send (built from the input by the length table, each with its CRC) in
// any pieces: every frame comes out whole, in order, and nothing is called noise.
#include "meaning.h"
#include "rtu.h"
#include "traffic.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint8_t kFunctions[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0B, 0x0F, 0x10, 0x11, 0x14, 0x16, 0x17, 0x18, 0x2B};
// The exception codes a device sends.
constexpr std::uint8_t kExceptions[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x0A, 0x0B};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

void AnyBytes(Input in)
{
    monitor::TrafficDecoder decoder;
    const monitor::Describer describer({}, kv31::Unit::Volt);
    decoder.onRecord = [&](const monitor::Record& r) {
        if (r.reply && r.reply->wire.size() > modbus::kRtuMaxBytes)
            __builtin_trap();
        if (describer.RecordLine(r).empty())
            __builtin_trap();
        (void)describer.Registers(r);
    };
    monitor::TimeUs now = 0;
    while (in.More()) {
        const std::uint8_t head = in.Next();
        now += (head >> 6) * monitor::TimeUs{2000}; // 0..6 ms: a pause of 3.5 characters at 9600 or none
        if (head & 0x40)
            decoder.Idle(now);
        const std::size_t length = std::min(static_cast<std::size_t>(head & 0x3F), in.size - in.at);
        decoder.Feed(in.data + in.at, length, now);
        in.at += length;
        if (decoder.Held() > modbus::LineFramer::kDefaultCapacity)
            __builtin_trap();
    }
    decoder.Finish(now + 1'000'000);
    if (decoder.Held() != 0)
        __builtin_trap();
}

// A frame a device could send, of a function the table knows, in one direction, its bytes from
// the input; nothing when it would be longer than Modbus allows.
std::optional<Bytes> FrameFrom(Input& in)
{
    const std::uint8_t pick = in.Next();
    const auto direction = pick & 0x80 ? modbus::Direction::Reply : modbus::Direction::Request;
    std::uint8_t function = kFunctions[static_cast<std::size_t>(pick & 0x3F) % sizeof kFunctions];
    Bytes pdu{function};
    if (direction == modbus::Direction::Reply && (pick & 0x40)) {
        pdu[0] = static_cast<std::uint8_t>(function | modbus::fn::kExceptionBit);
        pdu.push_back(kExceptions[in.Next() % sizeof kExceptions]);
    } else if (function == modbus::fn::kEncapsulated) {
        pdu.push_back(0x0E); // read device identification
    }
    std::size_t length = 0;
    while ((length = modbus::PduLength(direction, pdu.data(), pdu.size())) == 0)
        pdu.push_back(static_cast<std::uint8_t>(in.Next() & 0x1F)); // a byte count, kept small
    if (length > modbus::kMaxPduBytes)
        return std::nullopt;
    while (pdu.size() < length)
        pdu.push_back(in.Next());
    // A single coil is written on (FF00) or off (0000): any other value is no frame a device
    // sends, and the decoder keeps it as noise.
    if (pdu[0] == modbus::fn::kWriteCoil && pdu.size() == 5) {
        pdu[3] = pdu[3] & 1 ? 0xFF : 0x00;
        pdu[4] = 0x00;
    }
    const auto station = static_cast<std::uint8_t>(in.Next() % (modbus::kMaxStation + 1));
    return modbus::EncodeRtu(station, modbus::Pdu{pdu[0], Bytes(pdu.begin() + 1, pdu.end())});
}

void CleanStream(Input in)
{
    std::vector<Bytes> frames;
    Bytes stream;
    const std::size_t count = static_cast<std::size_t>(in.Next() % 16) + 1;
    while (frames.size() < count && in.More()) {
        if (std::optional<Bytes> frame = FrameFrom(in)) {
            stream.insert(stream.end(), frame->begin(), frame->end());
            frames.push_back(std::move(*frame));
        }
    }
    // A stream where a frame's bytes, read in the other direction's form, also make a frame
    // that checks (of another length) is one no reader can settle: none of the property.
    std::size_t start = 0;
    for (const Bytes& frame : frames) {
        for (const auto d : {modbus::Direction::Request, modbus::Direction::Reply}) {
            const std::size_t l = modbus::RtuLength(d, stream.data() + start, stream.size() - start);
            if (l != 0 && l != modbus::kUnknownLength && l != frame.size() && start + l <= stream.size() && CrcChecks(stream.data() + start, l))
                return;
        }
        start += frame.size();
    }
    monitor::TrafficDecoder decoder;
    std::vector<Bytes> cut;
    decoder.onPiece = [&](const monitor::Piece& p) {
        if (p.kind != monitor::Piece::Kind::Request && p.kind != monitor::Piece::Kind::Reply)
            __builtin_trap(); // noise or a bad CRC in a clean stream
        cut.push_back(p.wire);
    };
    // The pieces the rest of the input asks for, each 1 to 32 bytes, the times moving on.
    std::size_t at = 0;
    monitor::TimeUs now = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min(static_cast<std::size_t>(in.Next() % 32) + 1, stream.size() - at);
        decoder.Feed(stream.data() + at, n, now += 500);
        at += n;
    }
    decoder.Finish(now + 1'000'000);
    if (cut != frames)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Input in{data + 1, size - 1};
    if (data[0] & 1)
        CleanStream(in);
    else
        AnyBytes(in);
    return 0;
}
