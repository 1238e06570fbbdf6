// Framing of requests and replies on a transport. A framer wraps the request's PDU for the wire,
// tells from the first bytes of a reply how long the whole reply is, and checks its integrity.
// Replies are handed on in RTU form (station, PDU, CRC) whatever the wire carries, so the checks
// and decoders above serve every transport alike. The rules themselves are the framing room's.
#pragma once

#include "mbap.h"
#include "request.h"
#include "rtu.h"

#include <cstddef>

namespace kv31 {

class Framer {
public:
    virtual ~Framer() = default;

    // A reply whose length its header does not tell ends when the line falls quiet.
    static constexpr std::size_t kUnknownLength = modbus::kUnknownLength;

    // The bytes to send for a request to a station.
    virtual Bytes Encode(std::uint8_t station, const Request& request) = 0;
    // The length of the whole reply that begins with `head`: 0 while the header is not yet
    // complete, kUnknownLength when the header does not tell.
    virtual std::size_t ReplyLength(const Bytes& head) const = 0;

    enum class Integrity { Ok, Corrupted, Mismatched };
    // Checks a complete reply as it came off the wire and gives it in RTU form.
    virtual Integrity Decode(const Bytes& wire, Bytes& rtu) const = 0;
    // No reply on this wire is longer (a Modbus TCP header makes a reply longer than in RTU).
    virtual std::size_t MaxReplyBytes() const = 0;
};

// Modbus RTU: station, PDU and CRC-16, nothing else.
class RtuFramer final : public Framer {
public:
    Bytes Encode(std::uint8_t station, const Request& request) override;
    std::size_t ReplyLength(const Bytes& head) const override;
    Integrity Decode(const Bytes& wire, Bytes& rtu) const override;
    std::size_t MaxReplyBytes() const override { return modbus::kRtuMaxBytes; }
};

// Modbus TCP: every request gets the next transaction number and a reply must carry the number
// of the request in flight; replies are handed on in RTU form with their CRC computed.
class MbapFramer final : public Framer {
public:
    Bytes Encode(std::uint8_t station, const Request& request) override;
    // From the length field; kUnknownLength for a header that is no Modbus TCP header (the
    // engine then reads until the connection is quiet and Decode refuses it).
    std::size_t ReplyLength(const Bytes& head) const override;
    // Corrupted: too short, or a length field that disagrees with the frame. Mismatched:
    // another protocol, or another transaction than the one in flight (not decoded at all).
    Integrity Decode(const Bytes& wire, Bytes& rtu) const override;
    std::size_t MaxReplyBytes() const override { return modbus::kMbapMaxBytes; }

private:
    std::uint16_t m_transaction = 0;
    bool m_sent = false;
};

} // namespace kv31
