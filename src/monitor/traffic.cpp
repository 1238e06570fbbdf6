#include "traffic.h"

#include <algorithm>
#include <limits>

namespace monitor {

std::optional<std::uint8_t> Record::Station() const
{
    if (request)
        return request->wire[0];
    if (reply && kind != Kind::Noise && !reply->wire.empty())
        return reply->wire[0];
    return std::nullopt;
}

TimeUs Record::At() const
{
    return request ? request->at : reply ? reply->at : 0;
}

std::optional<TimeUs> Record::ReplyUs() const
{
    if (request && reply && (kind == Kind::Exchange || kind == Kind::BadReply || kind == Kind::WrongReply))
        return reply->at - request->at;
    return std::nullopt;
}

TrafficDecoder::TrafficDecoder(DecoderOptions options)
    : m_options(options)
{
}

void TrafficDecoder::Feed(const std::uint8_t* data, std::size_t size, TimeUs at, TimeUs paceUs)
{
    if (size == 0)
        return;
    // No byte is dated before those already seen: bytes read at once beyond what the line's
    // pace could carry since (a pseudo-terminal, a device server, a wrong rate) share a time.
    const TimeUs floor = m_any ? m_lastByte : std::numeric_limits<TimeUs>::min();
    at = std::max(at, floor);
    if (m_any)
        Idle(std::max(floor, at - static_cast<TimeUs>(size - 1) * paceUs)); // the quiet before the first byte
    m_lastByte = at;
    m_any = true;
    while (size > 0) {
        const std::size_t taken = m_framer.Feed(data, size);
        if (taken > 0) {
            // The part taken now ends `size - taken` bytes before the piece's last byte.
            const TimeUs last = std::max(floor, at - static_cast<TimeUs>(size - taken) * paceUs);
            if (!m_times.empty() && m_times.back().at == last && paceUs == 0 && m_times.back().paceUs == 0)
                m_times.back().end = m_framer.Buffered();
            else
                m_times.push_back({m_framer.Buffered(), last, paceUs, floor});
        }
        data += taken;
        size -= taken;
        Cut(false);
        // A full framer always has a whole form at its front, so Cut made room; should it not
        // have, the oldest byte gives way.
        if (m_framer.Room() == 0) {
            NoiseByte(m_framer.Held().front(), TimeOfByte(0));
            DropBytes(1);
        }
    }
}

void TrafficDecoder::Idle(TimeUs now)
{
    if (!m_any)
        return;
    const TimeUs frameGap = m_options.charUs * 7 / 2;
    const TimeUs quiet = now - m_lastByte;
    if (quiet > frameGap + m_options.pieceGapUs)
        Settle();
    else if (quiet > frameGap && m_framer.Buffered() == 0)
        EndNoise(); // a run of noise ends at a pause unless bytes held may still continue it
    ExpirePending(now);
}

void TrafficDecoder::Finish(TimeUs)
{
    Settle();
    if (m_pending)
        Resolve(Unanswered());
}

void TrafficDecoder::Settle()
{
    Cut(true);
    // What is left waits for a form whose bytes will never come.
    while (m_framer.Buffered() > 0) {
        NoiseByte(m_framer.Held().front(), TimeOfByte(0));
        DropBytes(1);
        Cut(true);
    }
    EndNoise();
}

void TrafficDecoder::Cut(bool quiet)
{
    for (;;) {
        // Bytes that began after the reply timeout are no reply to the request in flight.
        if (m_framer.Buffered() > 0)
            ExpirePending(TimeOfByte(0));
        modbus::LineFramer::Cut cut = m_framer.Next(Expected());
        switch (cut.status) {
        case modbus::StreamFramer::Status::Frame:
            TakeFrame(cut, TimeOfByte(cut.wire.size() - 1));
            continue;
        case modbus::StreamFramer::Status::Invalid:
            NoiseByte(m_framer.Held().front(), TimeOfByte(0));
            DropBytes(1);
            continue;
        case modbus::StreamFramer::Status::NeedMore:
            break;
        }
        if (!quiet)
            return;
        // The line is quiet: a reply that was expected but has not come whole gives way to a
        // frame of the other form that is whole at the front ...
        if (Expected()) {
            modbus::LineFramer::Cut any = m_framer.Next();
            if (any.status == modbus::StreamFramer::Status::Frame) {
                TakeFrame(any, TimeOfByte(any.wire.size() - 1));
                continue;
            }
        }
        // ... and what waits at the front for more bytes never gets them whole if a frame that
        // checks begins behind it.
        const std::optional<std::size_t> next = m_framer.NextWholeFrameAfterFront();
        if (!next)
            return;
        for (std::size_t i = 0; i < *next; ++i)
            NoiseByte(m_framer.Held()[i], TimeOfByte(i));
        DropBytes(*next);
    }
}

void TrafficDecoder::TakeFrame(modbus::LineFramer::Cut& cut, TimeUs at)
{
    // The framer has taken the frame's bytes off already: their times go too.
    ShiftTimes(cut.wire.size());
    EndNoise();
    Piece::Kind kind = cut.reply ? Piece::Kind::Reply : Piece::Kind::Request;
    if (cut.request && cut.reply)
        kind = TakenAsReply(cut.wire) ? Piece::Kind::Reply : Piece::Kind::Request;
    Emit(Piece{kind, at, std::move(cut.wire)});
}

void TrafficDecoder::NoiseByte(std::uint8_t byte, TimeUs at)
{
    if (m_noise && m_noise->wire.size() >= modbus::kRtuMaxBytes)
        EndNoise(); // a long run is reported in pieces, so it costs no memory
    if (!m_noise)
        m_noise = Piece{Piece::Kind::Noise, at, {}};
    m_noise->wire.push_back(byte);
    m_noise->at = at;
}

void TrafficDecoder::EndNoise()
{
    if (!m_noise)
        return;
    Piece run = std::move(*m_noise);
    m_noise.reset();
    // A run that is exactly a frame of a known form is that frame with its CRC spoilt.
    for (const modbus::Direction d : {modbus::Direction::Request, modbus::Direction::Reply})
        if (modbus::RtuLength(d, run.wire) == run.wire.size() && modbus::PlausibleRtuHead(d, run.wire.data(), run.wire.size()))
            run.kind = Piece::Kind::BadCrc;
    Emit(std::move(run));
}

void TrafficDecoder::Emit(Piece piece)
{
    piece.seq = m_nextSeq++;
    if (onPiece)
        onPiece(piece);
    Pair(std::move(piece));
}

namespace {

bool Answers(const Bytes& request, const Bytes& reply)
{
    const bool station = request[0] == reply[0] || request[0] == 0; // station 0: every module may answer
    const std::uint8_t function = static_cast<std::uint8_t>(reply[1] & ~modbus::fn::kExceptionBit);
    return station && function == request[1];
}

} // namespace

bool ReplyFits(const Bytes& request, const Bytes& reply)
{
    if ((reply[1] & modbus::fn::kExceptionBit) || request.size() < 8 || reply.size() < 5)
        return true;
    // The PDUs between station and CRC.
    const auto pdu = [](const Bytes& frame) { return modbus::Pdu{frame[1], Bytes(frame.begin() + 2, frame.end() - 2)}; };
    return modbus::Confirms(pdu(request), pdu(reply));
}

std::optional<modbus::Direction> TrafficDecoder::Expected() const
{
    const Bytes& held = m_framer.Held();
    if (!m_pending || held.size() < 2)
        return std::nullopt;
    const Bytes& request = m_pending->wire;
    const bool station = held[0] == request[0] || request[0] == 0;
    const bool function = static_cast<std::uint8_t>(held[1] & ~modbus::fn::kExceptionBit) == request[1];
    if (station && function)
        return modbus::Direction::Reply;
    return std::nullopt;
}

bool TrafficDecoder::TakenAsReply(const Bytes& wire) const
{
    // A frame that fits both forms: a write's echo has its request's bytes; a reply that checks
    // and fits the request in flight (a read of 17 to 24 coils has a request's length) is one.
    if (!m_pending)
        return false;
    return m_pending->wire == wire || (Answers(m_pending->wire, wire) && ReplyFits(m_pending->wire, wire));
}

void TrafficDecoder::ExpirePending(TimeUs now)
{
    if (m_pending && now - m_pending->at > m_options.replyTimeoutUs)
        Resolve(Unanswered());
}

Record TrafficDecoder::Unanswered()
{
    const Record::Kind kind = m_pending->wire[0] == 0 ? Record::Kind::Broadcast : Record::Kind::NoReply;
    return Record{kind, std::move(m_pending), std::nullopt};
}

void TrafficDecoder::Pair(Piece piece)
{
    using K = Record::Kind;
    switch (piece.kind) {
    case Piece::Kind::Request:
        if (m_pending)
            Resolve(Unanswered());
        m_pending = std::move(piece);
        return;
    case Piece::Kind::Reply:
        if (m_pending && Answers(m_pending->wire, piece.wire)) {
            const K kind = ReplyFits(m_pending->wire, piece.wire) ? K::Exchange : K::WrongReply;
            Resolve(Record{kind, std::move(m_pending), std::move(piece)});
            return;
        }
        Report(Record{K::Unrequested, std::nullopt, std::move(piece)});
        return;
    case Piece::Kind::BadCrc:
        if (m_pending && (m_pending->wire[0] == piece.wire[0] || m_pending->wire[0] == 0)) {
            Resolve(Record{K::BadReply, std::move(m_pending), std::move(piece)});
            return;
        }
        Report(Record{K::BadCrc, std::nullopt, std::move(piece)});
        return;
    case Piece::Kind::Noise:
        Report(Record{K::Noise, std::nullopt, std::move(piece)});
        return;
    }
}

void TrafficDecoder::Report(Record record)
{
    // What comes while a request waits is told after the request's own record, which is older.
    if (!m_pending) {
        Deliver(record);
        return;
    }
    m_heldBack.push_back(std::move(record));
    if (m_heldBack.size() >= kMaxHeldBack)
        Resolve(Unanswered());
}

void TrafficDecoder::Resolve(Record record)
{
    m_pending.reset();
    Deliver(record);
    std::vector<Record> behind = std::move(m_heldBack);
    m_heldBack.clear();
    for (const Record& r : behind)
        Deliver(r);
}

void TrafficDecoder::Deliver(const Record& record)
{
    if (onRecord)
        onRecord(record);
}

TimeUs TrafficDecoder::TimeOfByte(std::size_t index) const
{
    for (const Run& run : m_times)
        if (index < run.end)
            return std::max(run.floor, run.at - static_cast<TimeUs>(run.end - 1 - index) * run.paceUs);
    return m_lastByte;
}

void TrafficDecoder::ShiftTimes(std::size_t count)
{
    for (Run& run : m_times)
        run.end = run.end > count ? run.end - count : 0;
    m_times.erase(std::remove_if(m_times.begin(), m_times.end(), [](const Run& run) { return run.end == 0; }), m_times.end());
}

void TrafficDecoder::DropBytes(std::size_t count)
{
    m_framer.Drop(count);
    ShiftTimes(count);
}

} // namespace monitor
