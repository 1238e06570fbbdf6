// One request and its reply on a transport, for callers without an event loop (kv31ctl, its
// scan and the benchmarks). A reply ends when the length its header announces has arrived:
// the first byte is awaited up to the response timeout, each later chunk up to the byte
// timeout, so an adapter that hands a reply over in pieces is read whole. After anything but
// a clean answer the engine lets the line settle (it discards input until the line has been
// quiet long enough that a late reply to the abandoned request can no longer come) before it
// sends again, so neither a late reply nor the tail of a cut one is taken for the next answer.
// The engine knows no device: its caller gives the request as a frame and a reply check that
// judges a decoded reply against it.
#pragma once

#include "framer.h"
#include "transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kv31 {

// What became of one exchange; the words every output of kv31ctl uses.
enum class Outcome {
    Answer,       // a reply the reply check accepts
    Exception,    // the device refused the request: exceptionCode says why
    Timeout,      // nothing came in time
    Corrupted,    // a reply cut short or with a bad integrity check
    Mismatched,   // a sound reply that does not answer this request (the reply check's wrong reply)
    PortError,    // the transport failed
    Interrupted,  // the caller asked the engine to stop
};

struct ExchangeResult {
    Outcome outcome = Outcome::Timeout;
    Bytes request;                 // the frame sent last, as on the wire
    modbus::Frame reply;           // the decoded reply, when `replied`
    bool replied = false;          // Answer, Exception, and a Mismatched reply that was decoded
    Bytes received;                // what came, as on the wire (also when cut or corrupted)
    std::uint8_t exceptionCode = 0;
    int attempts = 0;
    Bytes after;                   // with listenAfterReplyMs: what came after the reply
    std::string detail;            // for PortError: why
    bool ok() const { return outcome == Outcome::Answer; }
};
// A sentence for the user: "no reply (timeout)", "the module answered with exception 2
// (illegal data address)", ...
std::string Describe(const ExchangeResult& result);

// The caller's judgement of a decoded reply against the request it came for.
using ReplyCheck = std::function<modbus::ReplyVerdict(const modbus::Frame& request, const modbus::Frame& reply)>;

struct ExchangeOptions {
    int responseTimeoutMs = 500;  // for the first byte of the reply
    int byteTimeoutMs = 100;      // between later chunks of one reply
    int retries = 1;              // further attempts after a timeout, corrupted or mismatched reply
    int settleMs = -1;            // quiet that ends settling; -1: the response timeout
    bool settleAfterSilence = true; // settle after a timeout in which nothing at all came
    // Whether a timeout in which nothing at all came is tried again (a search goes on to the
    // next setting instead; a reply that came garbled is tried again either way).
    bool retryAfterSilence = true;
    // >0: after a complete reply keep listening until the line has been quiet this long, and
    // keep what comes in `after` (a second module answering the same request).
    int listenAfterReplyMs = 0;
};

// Reply times counted by the millisecond: the median and the largest come out exact, and the
// memory they take is bounded by how far the times spread, not by how long a session runs (a
// server's trend asks for ever).
class ReplyTimes {
public:
    void Add(int ms);
    void Merge(const ReplyTimes& other);
    long Count() const { return m_count; }
    // The middle time; of an even count, the mean of the two middle ones rounded down.
    std::optional<int> Median() const;
    std::optional<int> Largest() const;
    // How many times there were of each millisecond, in ascending order.
    const std::map<int, long>& Counts() const { return m_counts; }

private:
    int At(long index) const; // the index-th time in ascending order
    std::map<int, long> m_counts;
    long m_count = 0;
};

// Counts per line, for --stats.
struct LinkStats {
    long requests = 0, answers = 0, exceptions = 0, timeouts = 0, corrupted = 0, mismatched = 0, retries = 0;
    ReplyTimes replyMs; // time to the complete reply of each answer or exception
};

class Engine {
public:
    using NowMs = std::function<std::int64_t()>;
    // `now` is a monotonic millisecond clock; tests give one that their fake transport moves.
    Engine(Transport& transport, Framer& framer, NowMs now = {});

    // Sends the request (station and PDU) and judges a decoded reply by `check`.
    ExchangeResult Exchange(const modbus::Frame& request, const ReplyCheck& check, const ExchangeOptions& options);

    Transport& transport() { return m_transport; }
    const LinkStats& stats() const { return m_stats; }

    // Every frame in hex under an English label ("sent:", "received:"; the window's traffic
    // pane has labels of its own), and what was discarded.
    std::ostream* verbose = nullptr;
    // With verbose: the meaning of each frame, printed on the line after its hex (kv31ctl
    // gives the bus monitor's decoder). `reply` is null for the request and for a reply that
    // was not decoded, which `received` then holds as it came.
    std::function<std::string(const modbus::Frame& request, const modbus::Frame* reply, const Bytes& received)> explain;
    // Each frame as it goes out (sent) or comes in, verbose or not, for a listener that shows
    // the traffic (kv31ctl serve): the bytes as on the wire, the request, and the reply decoded
    // (null for the request, or for a reply that was not decoded: `received` holds it as it came).
    std::function<void(bool sent, const Bytes& wire, const modbus::Frame& request, const modbus::Frame* reply, const Bytes& received)> onFrame;
    // Set from a signal handler: a wait in progress ends within one slice.
    const std::atomic<bool>* interrupt = nullptr;

    // How long one wait may block before the interrupt flag is looked at again.
    static constexpr int kSliceMs = 50;

private:
    ExchangeResult Once(const modbus::Frame& request, const ReplyCheck& check, const ExchangeOptions& options);
    // Reads until the reply's announced length has come, the first byte has not come by the
    // deadline, or a later piece not within the byte timeout; false when the read failed or was
    // interrupted (the outcome says which). `length` is what the framer last announced.
    bool ReadReply(std::int64_t firstByteDeadline, int byteTimeoutMs, ExchangeResult& result, std::size_t& length);
    // With listenAfterReplyMs: keeps what comes after a complete reply apart, until the line is
    // quiet; false when interrupted.
    bool ListenAfter(int quietMs, std::size_t length, ExchangeResult& result);
    // The outcome of what came, counted in the statistics.
    void Classify(const modbus::Frame& request, const ReplyCheck& check, std::size_t length, int replyMs, ExchangeResult& result);
    // Reads into `into` for at most waitMs, in slices; like Transport::Read, or -2 when interrupted.
    int Wait(Bytes& into, int waitMs);
    // Discards input until the line has been quiet for quietMs (bounded in all).
    bool Settle(int quietMs);
    void Discard();
    // The transport's reason for a failure, or `fallback`.
    std::string Reason(const char* fallback) const;
    bool Interrupted() const { return interrupt && interrupt->load(); }

    Transport& m_transport;
    Framer& m_framer;
    NowMs m_now;
    LinkStats m_stats;
};

} // namespace kv31
