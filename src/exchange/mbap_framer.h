// Modbus TCP framing: the MBAP header (transaction, protocol 0, length, unit) before the PDU,
// no CRC. Every request gets the next transaction number and a reply must carry the number of
// the request in flight; replies are handed on in RTU form with a CRC computed, so the checks
// and decoders above treat a gateway's replies as a serial line's.
#pragma once

#include "framer.h"

#include <cstdint>

namespace kv31 {

inline constexpr std::size_t kMbapHeaderBytes = 7; // transaction, protocol, length, unit
// The length field counts the unit and the PDU: a Modbus PDU has at most 253 bytes.
inline constexpr std::size_t kMbapMaxLength = 254;

class MbapFramer final : public Framer {
public:
    Bytes Encode(std::uint8_t station, const Request& request) override;
    // From the length field; kUnknownLength for a header that is no Modbus TCP header (the
    // engine then reads until the connection is quiet and Decode refuses it).
    std::size_t ReplyLength(const Bytes& head) const override;
    // Corrupted: too short, or a length field that disagrees with the frame. Mismatched:
    // another protocol, or another transaction than the one in flight (not decoded at all).
    Integrity Decode(const Bytes& wire, Bytes& rtu) const override;
    std::size_t MaxReplyBytes() const override;

    // The transaction number of the request last encoded.
    std::uint16_t InFlight() const { return m_transaction; }

private:
    std::uint16_t m_transaction = 0;
    bool m_sent = false;
};

} // namespace kv31
