// Framing of requests and replies on a transport. A framer puts a request's frame (station and
// PDU) on the wire, tells from the first bytes of a reply how long the whole reply is, and checks
// and decodes it into a frame, so the checks above serve every transport alike. The rules
// themselves are the framing room's.
#pragma once

#include "mbap.h"
#include "rtu.h"

#include <cstddef>

namespace kv31 {

class Framer {
public:
    virtual ~Framer() = default;

    // A reply whose length its header does not tell ends when the line falls quiet.
    static constexpr std::size_t kUnknownLength = modbus::kUnknownLength;

    // The bytes to send for a request (its transaction, if any, is the framer's to give).
    virtual Bytes Encode(const modbus::Frame& request) = 0;
    // The length of the whole reply that begins with `head`: 0 while the header is not yet
    // complete, kUnknownLength when the header does not tell.
    virtual std::size_t ReplyLength(const Bytes& head) const = 0;

    enum class Integrity { Ok, Corrupted, Mismatched };
    // Checks a complete reply as it came off the wire and decodes it into `reply`.
    virtual Integrity Decode(const Bytes& wire, modbus::Frame& reply) = 0;
    // No reply on this wire is longer (a Modbus TCP header makes a reply longer than in RTU).
    virtual std::size_t MaxReplyBytes() const = 0;
};

// Modbus RTU: station, PDU and CRC-16, nothing else.
class RtuFramer final : public Framer {
public:
    Bytes Encode(const modbus::Frame& request) override;
    std::size_t ReplyLength(const Bytes& head) const override;
    Integrity Decode(const Bytes& wire, modbus::Frame& reply) override;
    std::size_t MaxReplyBytes() const override { return modbus::kRtuMaxBytes; }
};

// Modbus TCP, under the framing room's client policy: every request gets the next transaction
// number and only a reply to the request in flight is decoded.
class MbapFramer final : public Framer {
public:
    Bytes Encode(const modbus::Frame& request) override;
    // From the length field; kUnknownLength for a header that is no Modbus TCP header (the
    // engine then reads until the connection is quiet and Decode refuses it).
    std::size_t ReplyLength(const Bytes& head) const override;
    // Corrupted: too short, or a length field that disagrees with the frame. Mismatched:
    // another protocol, or a transaction other than the one in flight (not decoded at all).
    Integrity Decode(const Bytes& wire, modbus::Frame& reply) override;
    std::size_t MaxReplyBytes() const override { return modbus::kMbapMaxBytes; }

private:
    modbus::MbapClient m_client;
};

} // namespace kv31
