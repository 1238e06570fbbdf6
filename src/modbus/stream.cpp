/*
 * Two framers keep a bounded byte buffer that Feed appends to and Drop trims from the front, and
 * their Next looks only at the front. StreamFramer handles one encoding and direction: an RTU
 * frame is cut at the length RtuLength announces once its CRC checks, and an MBAP frame once its
 * header passes MbapHeaderFault and MbapLength bytes are in. LineFramer tries the request form and
 * the reply form at the same place and picks one by preference or by the shortest that checks. On
 * Invalid neither framer drops anything, and NextWholeFrameAfterFront tells the caller where the
 * next checking frame starts.
 */
#include "stream.h"

#include "text.h"

#include <algorithm>

namespace modbus {

namespace {
std::string Hex(unsigned v)
{
    return "0x" + HexDigits(v, 2);
}
} // namespace

// The capacity is raised to at least one whole frame of the encoding, so the longest frame always
// fits. For example, a capacity of 10 with RTU becomes kRtuMaxBytes.
StreamFramer::StreamFramer(Encoding encoding, Direction direction, std::size_t capacity)
    : m_encoding(encoding)
    , m_direction(direction)
    , m_capacity(std::max(capacity, encoding == Encoding::Rtu ? kRtuMaxBytes : kMbapMaxBytes))
{
}

std::size_t StreamFramer::Feed(const std::uint8_t* data, std::size_t size)
{
    // Bytes beyond Room() stay with the caller, who feeds them again after Next has taken frames
    // off.
    const std::size_t take = std::min(size, Room());
    m_buffer.insert(m_buffer.end(), data, data + take);
    return take;
}

void StreamFramer::Drop(std::size_t count)
{
    // The count is clamped to what is held, so Drop of any size empties the buffer at most.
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
    // The wire is copied before Drop shifts the buffer.
    cut.wire.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
    Drop(length);
    return cut;
}

StreamFramer::Cut StreamFramer::NextRtu()
{
    // A length of 0 means the bytes are still too few to know it, which is NeedMore, the default
    // Cut.
    const std::size_t length = RtuLength(m_direction, m_buffer);
    if (length == 0)
        return {};
    if (length == kUnknownLength)
        return {Status::Invalid, {}, {}, "function " + Hex(m_buffer[1]) + " has no known length"};
    // A length beyond any RTU frame is reported at once rather than waited for.
    if (length > kRtuMaxBytes)
        return {Status::Invalid, {}, {}, "a frame of " + std::to_string(length) + " bytes is longer than Modbus allows"};
    if (m_buffer.size() < length)
        return {};
    // The CRC is checked over exactly the announced length, and a failing frame is left in place
    // for the caller.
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

LineFramer::LineFramer(std::size_t capacity)
    : m_capacity(std::max(capacity, kRtuMaxBytes))
{
}

std::size_t LineFramer::Feed(const std::uint8_t* data, std::size_t size)
{
    const std::size_t take = std::min(size, Room());
    m_buffer.insert(m_buffer.end(), data, data + take);
    return take;
}

void LineFramer::Drop(std::size_t count)
{
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_buffer.size())));
}

namespace {

// What the bytes at `head` are in one direction.
struct Candidate {
    std::size_t length = 0; // 0: too few bytes to tell; kUnknownLength: no such form here
    bool whole = false;     // its bytes have all come
    bool checks = false;    // whole, and its CRC checks
};

Candidate CandidateAt(Direction direction, const std::uint8_t* head, std::size_t size)
{
    Candidate f;
    // A head no device could send is marked unknown without asking RtuLength, so noise with a
    // plausible count byte never makes the framer wait.
    f.length = PlausibleRtuHead(direction, head, size) ? RtuLength(direction, head, size) : kUnknownLength;
    if (f.length == kUnknownLength || f.length > kRtuMaxBytes) {
        f.length = kUnknownLength;
        return f;
    }
    if (f.length == 0 || size < f.length)
        return f;
    f.whole = true;
    // The CRC is judged only once every byte of the form is in.
    f.checks = CrcChecks(head, f.length);
    return f;
}

} // namespace

LineFramer::Cut LineFramer::Next(std::optional<Direction> prefer)
{
    Cut cut;
    // With fewer than 2 bytes the station and the function are not both known yet.
    if (m_buffer.size() < 2)
        return cut;
    const std::uint8_t* head = m_buffer.data();
    const Candidate request = CandidateAt(Direction::Request, head, m_buffer.size());
    const Candidate reply = CandidateAt(Direction::Reply, head, m_buffer.size());
    // The preferred form when it checks, or while it may still; else the shortest form that
    // checks. Both forms when they are one length (an echo).
    std::size_t length = kUnknownLength;
    const Candidate* preferred = !prefer ? nullptr : *prefer == Direction::Request ? &request : &reply;
    // For example, prefer Reply on a read: the request form may check by chance at 8 bytes while a
    // 9-byte reply has only 8 in, so the framer waits instead of taking the request.
    if (preferred && preferred->checks)
        length = preferred->length;
    else if (preferred && preferred->length != kUnknownLength && !preferred->whole)
        return cut;
    else
        for (const Candidate* f : {&request, &reply})
            if (f->checks)
                length = std::min(length, f->length);
    if (length != kUnknownLength) {
        cut.status = Status::Frame;
        // An echo checks at one length in both forms, so both flags are set.
        cut.request = request.checks && request.length == length;
        cut.reply = reply.checks && reply.length == length;
        cut.wire.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(length));
        cut.frame = *DecodeRtu(cut.wire);
        Drop(length);
        return cut;
    }
    // Any form that is not yet whole keeps the result NeedMore, even when the other form is whole
    // with a bad CRC.
    const bool waiting = (request.length != kUnknownLength && !request.whole) || (reply.length != kUnknownLength && !reply.whole);
    if (waiting)
        return cut;
    cut.status = Status::Invalid;
    // A whole form that failed its CRC is reported first, then a head that is implausible in
    // either direction, then an unknown function.
    if (request.whole || reply.whole)
        cut.why = "bad CRC";
    else if (!PlausibleRtuHead(Direction::Request, head, m_buffer.size()) || !PlausibleRtuHead(Direction::Reply, head, m_buffer.size()))
        cut.why = "no device sends a frame that begins so";
    else
        cut.why = "function " + Hex(head[1]) + " has no known length";
    return cut;
}

std::optional<std::size_t> LineFramer::NextWholeFrameAfterFront() const
{
    // The search starts at 1 to skip the front and stops when fewer than kRtuMinBytes remain. For
    // example, with 10 bytes held it tries offsets 1 to 6.
    for (std::size_t at = 1; at + kRtuMinBytes <= m_buffer.size(); ++at) {
        const std::uint8_t* head = m_buffer.data() + at;
        const std::size_t left = m_buffer.size() - at;
        if (CandidateAt(Direction::Request, head, left).checks || CandidateAt(Direction::Reply, head, left).checks)
            return at;
    }
    return std::nullopt;
}

} // namespace modbus
