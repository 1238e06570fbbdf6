/*
 * Drives one port of the Sio library as a request-and-reply link. Open sets rate, parity, stop
 * bits, flow control, DTR and RTS, and keeps the rate so the frame gap can be worked out. Exchange
 * repeats Once up to retries+1 times. Once drains stale input, writes the request frame and
 * collects the reply until enough bytes have come or the line goes quiet. It then judges the reply
 * by CRC and by kv31::CheckReply. Until Open succeeds, every exchange ends as PortError.
 */
#include "link.h"

#include "global.h"

#include <algorithm>
#include <cmath>

namespace ctl {

std::string Describe(Outcome outcome, std::uint8_t exceptionCode)
{
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Timeout: return "no reply (timeout)";
    case Outcome::Exception:
        // The exception code only matters for this outcome; the others ignore it.
        return "the module answered with exception " + std::to_string(exceptionCode) + " (" + std::string(kv31::ExceptionName(exceptionCode)) + ")";
    case Outcome::Corrupt: return "corrupted reply (bad CRC)";
    case Outcome::Mismatch: return "a reply that does not answer the request";
    case Outcome::PortError: return "the port failed";
    }
    return "?";
}

Link::Link(Sio& sio, int port)
    : m_sio(sio)
    , m_port(port)
{
    InitLineTables();
}

Link::~Link()
{
    Close();
}

int Link::Open(const LineSettings& line)
{
    // Calling Open again closes the port first, so the line can be reopened with new settings.
    Close();
    const int code = BaudCodeOf(line.rate);
    // An unsupported rate is refused before the port is opened.
    if (code < 0)
        return SIO_BADPARM;
    int result = m_sio.sio_open(m_port);
    if (result != SIO_OK)
        return result;
    const int parity = line.parity == 1 ? SioMode::P_ODD : line.parity == 2 ? SioMode::P_EVEN : SioMode::P_NONE;
    const int mode = SioMode::BIT_8 | (line.stopBits == 2 ? SioMode::STOP_2 : SioMode::STOP_1) | parity;
    // The braced list runs all four calls in order before any result is checked. The loop then
    // returns the first result that is not SIO_OK, closing the port first.
    for (int step : {m_sio.sio_ioctl(m_port, code, mode), m_sio.sio_flowctrl(m_port, 0), m_sio.sio_DTR(m_port, 1), m_sio.sio_RTS(m_port, 1)}) {
        if (step != SIO_OK) {
            m_sio.sio_close(m_port);
            return step;
        }
    }
    // Once reads m_rate when it works out the silence that ends a reply.
    m_rate = line.rate;
    m_open = true;
    return SIO_OK;
}

void Link::Close()
{
    if (m_open)
        m_sio.sio_close(m_port);
    m_open = false;
}

double Link::FrameGapMs(int rate)
{
    if (rate > 19200)
        return 1.75;
    // Each character is taken as 11 bits. At 9600 that gives 3.5 × 11 × 1000 / 9600 ≈ 4.01 ms. The
    // max keeps a rate of 0 from dividing by zero.
    return 3.5 * 11 * 1000.0 / std::max(rate, 1);
}

void Link::Drain()
{
    std::uint8_t buf[256];
    // At most 64 reads of 256 bytes each; the loop stops at the first read that returns nothing or
    // fails.
    for (int i = 0; i < 64 && m_sio.sio_read(m_port, buf, sizeof buf) > 0; ++i) {
    }
}

Result Link::Exchange(std::uint8_t station, const kv31::Request& request, int timeoutMs, int retries)
{
    Result result;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        result = Once(station, request, timeoutMs);
        result.attempts = attempt + 1;
        // Ok, Exception and PortError are final. Timeout, Corrupt and Mismatch are tried again, so
        // retries = 2 allows 3 attempts, and attempts records how many were made.
        if (result.outcome == Outcome::Ok || result.outcome == Outcome::Exception || result.outcome == Outcome::PortError)
            break;
        if (verbose && attempt < retries)
            *verbose << "(" << Describe(result.outcome) << "; trying again)\n";
    }
    return result;
}

Result Link::Once(std::uint8_t station, const kv31::Request& request, int timeoutMs)
{
    Result result;
    if (!m_open) {
        result.outcome = Outcome::PortError;
        return result;
    }
    // Leftover bytes from an earlier reply would otherwise be taken as the start of this one.
    Drain();
    const Bytes frame = kv31::RequestFrame(station, request);
    if (verbose)
        *verbose << "发送: \n" << GetHEXString(frame) << '\n';
    if (m_sio.sio_write(m_port, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) {
        result.outcome = Outcome::PortError;
        return result;
    }

    const std::size_t expected = kv31::ExpectedReplyLength(request);
    // Rounded up to whole milliseconds for sio_waitinput: 4.01 ms at 9600 becomes 5, and 1.75 ms
    // above 19200 becomes 2.
    const int gapMs = static_cast<int>(std::ceil(FrameGapMs(m_rate)));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes& reply = result.reply;
    std::uint8_t buf[256];
    for (;;) {
        int waitMs = gapMs;
        // Until the first byte arrives the wait is whatever remains of the timeout; after that it
        // is only the gap. A quiet line then ends the frame instead of the deadline doing so.
        if (reply.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            waitMs = static_cast<int>(left);
        }
        const int ready = m_sio.sio_waitinput(m_port, waitMs);
        if (ready < 0) {
            result.outcome = Outcome::PortError;
            return result;
        }
        if (ready == 0)
            break; // the timeout before anything came, or the silence after a frame
        const int n = m_sio.sio_read(m_port, buf, sizeof buf);
        if (n < 0) {
            result.outcome = Outcome::PortError;
            return result;
        }
        reply.insert(reply.end(), buf, buf + n);
        // An exception reply is 5 bytes: station, function with the exception bit set, the code,
        // and two CRC bytes. Reading can stop there even if the normal reply would be longer.
        const bool exception = reply.size() >= 2 && (reply[1] & kv31::fn::kExceptionBit) != 0;
        if ((exception && reply.size() >= 5) || reply.size() >= expected || reply.size() >= kv31::kMaxFrameBytes)
            break;
    }
    if (verbose && !reply.empty())
        *verbose << "接收: \n" << GetHEXString(reply) << '\n';
    if (reply.empty()) {
        result.outcome = Outcome::Timeout;
        return result;
    }
    // CheckCRC takes a 16-bit length, so the reply size is capped at 32767 before the call.
    if (!CheckCRC(reply, static_cast<std::int16_t>(std::min<std::size_t>(reply.size(), 32767)))) {
        result.outcome = Outcome::Corrupt;
        return result;
    }
    switch (kv31::CheckReply(station, request, reply)) {
    case kv31::ReplyCheck::Answer: result.outcome = Outcome::Ok; break;
    case kv31::ReplyCheck::Exception:
        result.outcome = Outcome::Exception;
        // The byte after the function code is the exception code.
        result.exceptionCode = reply[2];
        break;
    default: result.outcome = Outcome::Mismatch; break;
    }
    return result;
}

} // namespace ctl
