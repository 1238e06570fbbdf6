/*
 * Runs one request and its reply over a transport and framer, and keeps the link's statistics.
 * Exchange calls Once up to retries+1 times and settles the line between attempts when a reply was
 * missing, cut or wrong. Once discards stale input and sends the request. It then passes what
 * comes through ReadReply, ListenAfter and Classify in that order, and each of them fills the same
 * ExchangeResult. Every wait goes through Wait, which reads in slices so the interrupt flag can
 * end it, and every time comes from the injected clock m_now; ReplyTimes holds a per-millisecond
 * count of reply times for the median and the largest.
 */
#include "engine.h"

#include "clock.h"
#include "codec.h"

#include <algorithm>

namespace kv31 {

namespace {
// Wait's result when the interrupt flag ended it, kept apart from the transport's own results so
// callers can tell an interrupt from a read failure (any other negative).
constexpr int kInterrupted = -2;
// Settling ends after this many quiet periods even on a line that never falls quiet (a
// babbling device), so a command cannot hang on it.
constexpr int kSettleCapPeriods = 10;
} // namespace

std::string Describe(const ExchangeResult& r)
{
    switch (r.outcome) {
    case Outcome::Answer: return "ok";
    case Outcome::Exception:
        // Codes 10 and 11 come from a gateway in front of the module.
        return std::string(r.exceptionCode == 0x0A || r.exceptionCode == 0x0B ? "the gateway" : "the module") + " answered with exception "
             + std::to_string(r.exceptionCode) + " (" + std::string(modbus::ExceptionName(r.exceptionCode)) + ")";
    case Outcome::Timeout: return "no reply (timeout)";
    case Outcome::Corrupted:
        return "corrupted reply (" + (r.received.empty() ? std::string("nothing") : GetHEXString(r.received)) + ")";
    case Outcome::Mismatched:
        // A decoded reply in RTU form; one the framer refused to decode (another transaction)
        // as it came.
        return "a reply that does not answer the request (" + GetHEXString(r.replied ? modbus::EncodeRtu(r.reply) : r.received) + ")";
    case Outcome::PortError: return r.detail.empty() ? "the port failed" : "the port failed: " + r.detail;
    case Outcome::Interrupted: return "interrupted";
    }
    return "?";
}

Engine::Engine(Transport& transport, Framer& framer, NowMs now)
    : m_transport(transport)
    , m_framer(framer)
    , m_now(std::move(now))
{
    // An empty clock falls back to SteadyMs, so m_now can be called from here on.
    if (!m_now)
        m_now = SteadyMs;
}

int Engine::Wait(Bytes& into, int waitMs)
{
    int n = 0;
    // The deadline is fixed up front, with a negative wait taken as 0; the callback returns true
    // for any nonzero read result (bytes, failure or interrupt), and n keeps the last result.
    WaitInSlices(
        m_now() + std::max(waitMs, 0), kSliceMs,
        [&](int ms) {
            n = Interrupted() ? kInterrupted : m_transport.Read(into, ms);
            return n != 0;
        },
        m_now);
    return n;
}

std::string Engine::Reason(const char* fallback) const
{
    const std::string why = m_transport.LastError();
    return why.empty() ? fallback : why;
}

void Engine::Discard()
{
    Bytes stale;
    // Drains what is already waiting with zero-timeout reads; the 4096-byte cap ends the loop even
    // while input keeps arriving.
    while (stale.size() < 4096 && m_transport.Read(stale, 0) > 0) {
    }
    if (verbose && !stale.empty())
        *verbose << "(discarded: " << GetHEXString(stale) << ")\n";
}

bool Engine::Settle(int quietMs)
{
    Bytes late;
    // A hard limit of ten quiet periods from the start: with quietMs 500, settling ends by 5000 ms
    // even if bytes keep restarting the quiet count.
    const std::int64_t giveUp = m_now() + static_cast<std::int64_t>(quietMs) * kSettleCapPeriods;
    std::int64_t quietSince = m_now();
    bool ok = true;
    while (m_now() - quietSince < quietMs && m_now() < giveUp) {
        // Waits only for what remains of the current quiet period (after 200 ms of a 500 ms
        // period, a 300 ms wait); any byte moves quietSince to now and starts the period over.
        const int n = Wait(late, static_cast<int>(quietMs - (m_now() - quietSince)));
        // An interrupt or a read failure ends settling with false.
        if (n < 0) {
            ok = false;
            break;
        }
        if (n > 0)
            quietSince = m_now();
    }
    if (verbose && !late.empty())
        *verbose << "(discarded while the line settled: " << GetHEXString(late) << ")\n";
    return ok;
}

ExchangeResult Engine::Exchange(const modbus::Frame& request, const ReplyCheck& check, const ExchangeOptions& options)
{
    ExchangeResult result;
    // With settleMs at -1, the default, the quiet that ends settling equals the response timeout.
    const int settleMs = options.settleMs >= 0 ? options.settleMs : options.responseTimeoutMs;
    // retries counts further attempts, so the default 1 allows at most two calls of Once.
    for (int attempt = 0; attempt <= options.retries; ++attempt) {
        if (attempt > 0)
            ++m_stats.retries;
        result = Once(request, check, options);
        result.attempts = attempt + 1;
        switch (result.outcome) {
        case Outcome::Answer:
        case Outcome::Exception:
        case Outcome::PortError:
        case Outcome::Interrupted:
            return result;
        case Outcome::Timeout:
            // A silent timeout with retryAfterSilence off returns at once, without settling, so a
            // search can move on to the next setting.
            if (result.received.empty() && !options.retryAfterSilence)
                return result;
            // Partial bytes always lead to settling, since the tail of a cut reply may still be
            // coming; complete silence settles only under settleAfterSilence.
            if (!result.received.empty() || options.settleAfterSilence)
                Settle(settleMs);
            break;
        case Outcome::Corrupted:
        case Outcome::Mismatched:
            Settle(settleMs);
            break;
        }
        // Settle reports an interrupt only by returning false, so the flag is read again here and
        // turns the last result into Interrupted.
        if (Interrupted()) {
            result.outcome = Outcome::Interrupted;
            return result;
        }
        if (verbose && attempt < options.retries)
            *verbose << "(" << Describe(result) << "; trying again)\n";
    }
    return result;
}

ExchangeResult Engine::Once(const modbus::Frame& request, const ReplyCheck& check, const ExchangeOptions& options)
{
    ExchangeResult result;
    if (!m_transport.IsOpen()) {
        result.outcome = Outcome::PortError;
        result.detail = Reason("not open");
        return result;
    }
    // Stale input is drained first so bytes left from an earlier exchange are not read as this
    // reply.
    Discard();
    result.request = m_framer.Encode(request);
    if (verbose) {
        *verbose << "sent:\n" << GetHEXString(result.request) << '\n';
        if (explain)
            *verbose << explain(request, nullptr, {}) << '\n';
    }
    if (onFrame)
        onFrame(true, result.request, request, nullptr, {});
    ++m_stats.requests;
    // The clock is read before the write, so the response timeout and the reply time both include
    // the time the write takes.
    const std::int64_t sent = m_now();
    if (!m_transport.Write(result.request)) {
        result.outcome = Outcome::PortError;
        result.detail = Reason("write failed");
        return result;
    }
    std::size_t length = 0;
    // On false the outcome is already set (port error or interrupt), and nothing is classified or
    // reported as received.
    if (!ReadReply(sent + options.responseTimeoutMs, options.byteTimeoutMs, result, length))
        return result;
    const int replyMs = static_cast<int>(m_now() - sent); // leaves out any listening after the reply
    if (options.listenAfterReplyMs > 0 && !ListenAfter(options.listenAfterReplyMs, length, result))
        return result;
    Classify(request, check, length, replyMs, result);
    if (verbose && !result.received.empty()) {
        *verbose << "received:\n" << GetHEXString(result.received) << '\n';
        if (explain)
            *verbose << explain(request, result.replied ? &result.reply : nullptr, result.received) << '\n';
    }
    if (onFrame && !result.received.empty())
        onFrame(false, result.received, request, result.replied ? &result.reply : nullptr, result.received);
    return result;
}

bool Engine::ReadReply(std::int64_t firstByteDeadline, int byteTimeoutMs, ExchangeResult& result, std::size_t& length)
{
    Bytes& wire = result.received;
    for (;;) {
        // Before the first byte, the wait is what remains until the deadline; once bytes have
        // come, each further wait is the byte timeout, counted afresh for each chunk.
        const int waitMs = wire.empty() ? static_cast<int>(firstByteDeadline - m_now()) : byteTimeoutMs;
        // With nothing received yet, a passed deadline still gives one zero-length read; once
        // bytes have come, a byte timeout of 0 or less ends reading at once.
        const int n = waitMs > 0 || wire.empty() ? Wait(wire, std::max(waitMs, 0)) : 0;
        if (n == kInterrupted) {
            result.outcome = Outcome::Interrupted;
            return false;
        }
        if (n < 0) {
            result.outcome = Outcome::PortError;
            result.detail = Reason("read failed");
            return false;
        }
        if (n == 0)
            return true; // the response timeout before anything came, or the byte timeout inside a reply
        // The framer reads the header again on each pass; while it answers 0 or kUnknownLength,
        // reading goes on until a wait brings nothing or the size cap is reached.
        length = m_framer.ReplyLength(wire);
        // Reaching the announced length ends reading; bytes beyond it in the same chunk stay in
        // wire for ListenAfter or Classify.
        if (length != 0 && length != Framer::kUnknownLength && wire.size() >= length)
            return true;
        if (wire.size() >= m_framer.MaxReplyBytes())
            return true;
    }
}

bool Engine::ListenAfter(int quietMs, std::size_t length, ExchangeResult& result)
{
    Bytes& wire = result.received;
    // There is nothing to separate unless a known length was announced and has fully arrived; a
    // cut or unsized reply is left for Classify.
    if (length == 0 || length == Framer::kUnknownLength || wire.size() < length)
        return true;
    // Bytes beyond the reply's length belong to another talker: kept apart, and the line is
    // listened to until it stays quiet.
    result.after.assign(wire.begin() + static_cast<std::ptrdiff_t>(length), wire.end());
    wire.resize(length);
    int n = 1;
    // Each wait that brings bytes starts another of quietMs, so listening ends only after quietMs
    // of silence, a failed read, or when the extra bytes reach the framer's maximum.
    while (n > 0 && result.after.size() < m_framer.MaxReplyBytes())
        n = Wait(result.after, quietMs);
    if (n == kInterrupted) {
        result.outcome = Outcome::Interrupted;
        return false;
    }
    if (verbose && !result.after.empty())
        *verbose << "(after the reply: " << GetHEXString(result.after) << ")\n";
    return true;
}

void Engine::Classify(const modbus::Frame& request, const ReplyCheck& check, std::size_t length, int replyMs, ExchangeResult& result)
{
    const Bytes& wire = result.received;
    auto outcome = [&](Outcome o, long& counter) {
        ++counter;
        result.outcome = o;
    };
    // Nothing received at all is a timeout, whatever the framer announced.
    if (wire.empty())
        return outcome(Outcome::Timeout, m_stats.timeouts);
    // Cut short (the rest never came), or more than one frame's worth at once: only a sound
    // reply followed by nothing is taken, so bytes of another talker are never read as part of
    // the answer.
    const bool known = length != Framer::kUnknownLength;
    // length 0 means the header never completed; with 8 bytes announced, both 7 and 10 received
    // are Corrupted, while an unknown length goes on to Decode.
    if (length == 0 || (known && wire.size() != length))
        return outcome(Outcome::Corrupted, m_stats.corrupted);
    switch (m_framer.Decode(wire, result.reply)) {
    case Framer::Integrity::Corrupted: return outcome(Outcome::Corrupted, m_stats.corrupted);
    case Framer::Integrity::Mismatched: return outcome(Outcome::Mismatched, m_stats.mismatched);
    case Framer::Integrity::Ok: break;
    }
    // Set before the reply check, so a WrongReply verdict still leaves the decoded reply for
    // Describe and the callbacks.
    result.replied = true;
    switch (check(request, result.reply)) {
    case modbus::ReplyVerdict::Accepted:
        // Only answers and exceptions add a reply time, so the times are those of replies the
        // device actually gave.
        m_stats.replyMs.Add(replyMs);
        return outcome(Outcome::Answer, m_stats.answers);
    case modbus::ReplyVerdict::Exception:
        m_stats.replyMs.Add(replyMs);
        // The exception code is the PDU's first data byte, or 0 when the exception reply carries
        // none.
        result.exceptionCode = result.reply.pdu.data.empty() ? 0 : result.reply.pdu.data.front();
        return outcome(Outcome::Exception, m_stats.exceptions);
    case modbus::ReplyVerdict::WrongReply:
        return outcome(Outcome::Mismatched, m_stats.mismatched);
    }
}

void ReplyTimes::Add(int ms)
{
    ++m_counts[ms];
    ++m_count;
}

void ReplyTimes::Merge(const ReplyTimes& other)
{
    for (const auto& [ms, n] : other.m_counts)
        m_counts[ms] += n;
    m_count += other.m_count;
}

int ReplyTimes::At(long index) const
{
    // Walks the buckets in ascending order, subtracting each count: with buckets {10:2, 12:1},
    // index 2 skips the two 10s and gives 12.
    for (const auto& [ms, n] : m_counts) {
        if (index < n)
            return ms;
        index -= n;
    }
    // An index past the end gives the largest time, or 0 for an empty map.
    return m_counts.empty() ? 0 : m_counts.rbegin()->first;
}

std::optional<int> ReplyTimes::Median() const
{
    if (m_count == 0)
        return std::nullopt;
    // Times 10, 12, 14, 20 (count 4) take At(2) = 14 and At(1) = 12, giving 13; times 10, 10, 12
    // give At(1) = 10.
    const int upper = At(m_count / 2);
    return m_count % 2 == 1 ? upper : (At(m_count / 2 - 1) + upper) / 2;
}

std::optional<int> ReplyTimes::Largest() const
{
    if (m_counts.empty())
        return std::nullopt;
    return m_counts.rbegin()->first;
}

} // namespace kv31
