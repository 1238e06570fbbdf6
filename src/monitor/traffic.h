// The traffic of one half-duplex RTU line as a listener beside it sees it: bytes that come in
// arbitrary pieces, each piece with the time it came, are cut into frames by the framing room's
// lengths and CRC (never by silence alone), requests are paired with the replies that follow
// them within a reply timeout, and bytes that form no frame are reported once per run as noise.
// Records come out in time order. Time is the caller's (microseconds of any clock; a capture's
// are wall-clock times), so tests and captures drive it; the quiet between pieces is the line's.
#pragma once

#include "line_settings.h"
#include "stream.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace monitor {

using TimeUs = std::int64_t;

// What the line carried, cut out of the stream, in the order it came.
struct Piece {
    enum class Kind {
        Request,  // a whole frame taken as a request
        Reply,    // a whole frame taken as a reply
        BadCrc,   // a frame of a known form whose CRC fails
        Noise,    // bytes that form no frame
    };
    Kind kind = Kind::Noise;
    TimeUs at = 0; // when its last byte came
    Bytes wire;
    std::uint64_t seq = 0; // its place in line order, from 0: the record it ends up in tells it
};

// What the decoder reports: one exchange, or what stands alone.
struct Record {
    enum class Kind {
        Exchange,    // a request and its reply (an answer or an exception)
        NoReply,     // a request that no reply followed before the next request, its reply
                     // timeout or the end
        Broadcast,   // a request to station 0 that no reply followed: every module takes it
                     // and none answers (a reply that comes all the same is paired with it)
        BadReply,    // a request whose reply came with a bad CRC
        WrongReply,  // a request whose reply does not fit it (another count of registers, a
                     // write's echo with other bytes)
        Unrequested, // a reply that follows no request of its station and function
        BadCrc,      // a frame with a bad CRC that answers no request
        Noise,       // bytes that form no frame
    };
    Kind kind = Kind::Noise;
    std::optional<Piece> request; // Exchange, NoReply, Broadcast, BadReply, WrongReply
    std::optional<Piece> reply;   // Exchange, WrongReply, Unrequested; BadReply and BadCrc: the bad frame; Noise: the bytes
    // The station the record is about: the request's, else the frame's (none for noise).
    std::optional<std::uint8_t> Station() const;
    TimeUs At() const; // the request's time, else the reply's
    // Exchange, BadReply and WrongReply: from the end of the request to the end of its reply.
    std::optional<TimeUs> ReplyUs() const;
};

struct DecoderOptions {
    // One character on the line (11 bits at the line's rate): 3.5 of them without a byte end
    // whatever is waiting for more, once the framer has looked for frames behind it.
    TimeUs charUs = kv31::LineTimeUs(9600);
    // How long a request waits for its reply: a reply (or, for a write, a frame with the
    // request's bytes: its echo) that begins within this time after the request is its reply;
    // a frame with the request's bytes after it is the master asking again. Once it has passed
    // with no reply, the request is reported without one. A master's own timeout, or more.
    TimeUs replyTimeoutUs = 1'000'000;
    // How long an adapter may hold back the rest of a frame (a USB adapter hands a line over in
    // pieces tens of milliseconds apart): only a quiet longer than 3.5 characters and this ends
    // a wait for the rest of a frame. A shorter one only ends a run of noise.
    TimeUs pieceGapUs = 50'000;
};

// A reply of the request's station and function fits it: a read's holds the registers or coils
// asked for, a single write's echo is the request, a multiple write's names its address and
// count. An exception fits any request.
bool ReplyFits(const Bytes& request, const Bytes& reply);

class TrafficDecoder {
public:
    explicit TrafficDecoder(DecoderOptions options = {});

    // Bytes that came at `at`. Records and pieces completed by them go to the callbacks. With
    // `paceUs`, the bytes were gathered as they crossed the line one after another and `at` is
    // the last one's time: each earlier byte is dated that much earlier than the next, but
    // never earlier than the bytes before them. The time since the last byte is quiet on the
    // line, as if Idle had been told of it.
    void Feed(const std::uint8_t* data, std::size_t size, TimeUs at, TimeUs paceUs = 0);
    void Feed(const Bytes& data, TimeUs at, TimeUs paceUs = 0) { Feed(data.data(), data.size(), at, paceUs); }
    // Nothing came up to `now`: after 3.5 characters of quiet a run of noise is reported; once
    // the quiet is also longer than the adapter's gap between pieces, nothing more comes to
    // what is held: bytes that wait for a long form give way to a whole frame behind them, and
    // the rest is reported (noise, or a frame with a bad CRC). A request whose reply timeout
    // has passed is reported without a reply. Call it while the line is quiet.
    void Idle(TimeUs now);
    // The end of the stream: everything held is reported (a request still waiting: no reply).
    void Finish(TimeUs now);

    // Every piece as it is cut, in line order (for a capture file).
    std::function<void(const Piece&)> onPiece;
    // Every record once complete, in time order (Record::At): what comes while a request
    // waits for its reply is held back until the request's own record.
    std::function<void(const Record&)> onRecord;

    // What is held now: the framer's bytes. Bounded, as are the request in flight and the
    // records held back behind it.
    std::size_t Held() const { return m_framer.Buffered(); }

    // At most this many records wait behind a request in flight for its own: a request
    // followed by more traffic than that without its reply is taken as unanswered.
    static constexpr std::size_t kMaxHeldBack = 64;

private:
    void Settle();
    void Cut(bool quiet);
    void TakeFrame(modbus::LineFramer::Cut& cut, TimeUs at);
    void NoiseByte(std::uint8_t byte, TimeUs at);
    void EndNoise();
    void Emit(Piece piece);
    void Pair(Piece piece);
    void Report(Record record);
    void Resolve(Record record); // the record of the request in flight, then those behind it
    void Deliver(const Record& record);
    Record Unanswered();
    void ExpirePending(TimeUs now);
    bool TakenAsReply(const Bytes& wire) const;
    // A reply is expected at the front when a request of its station and function waits.
    std::optional<modbus::Direction> Expected() const;
    TimeUs TimeOfByte(std::size_t index) const;
    void DropBytes(std::size_t count);
    void ShiftTimes(std::size_t count); // the times of bytes taken off the front go

    DecoderOptions m_options;
    modbus::LineFramer m_framer;
    // When each held byte came, as runs: the end index (exclusive) of each run, the time of its
    // last byte, how much earlier each byte before it came, and the time none came before.
    struct Run {
        std::size_t end;
        TimeUs at;
        TimeUs paceUs;
        TimeUs floor;
    };
    std::vector<Run> m_times;
    std::optional<Piece> m_noise;  // the run of noise being collected
    std::optional<Piece> m_pending; // the request in flight
    std::vector<Record> m_heldBack; // records after the request in flight, for after its own
    TimeUs m_lastByte = 0;
    bool m_any = false;
    std::uint64_t m_nextSeq = 0;
};

} // namespace monitor
