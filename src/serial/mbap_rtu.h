// Modbus TCP under a port that shows RTU to its user. Each RTU request becomes an MBAP request
// (transaction, protocol 0, length, unit = the station byte, the PDU without its CRC); each
// MBAP reply to the request in flight comes back as an RTU frame with its CRC computed, so
// whoever reads the port sees the same bytes a serial line would carry.
#pragma once

#include "codec.h"

#include <cstddef>
#include <cstdint>

namespace mbap {

inline constexpr std::size_t kHeaderBytes = 6;    // transaction, protocol, length
inline constexpr std::uint16_t kMaxLength = 254;  // the unit and a PDU of at most 253 bytes

// The MBAP request for one RTU frame. Empty for a frame shorter than station, function and
// CRC, or whose CRC does not match: a module ignores such a frame on a line, and Modbus TCP has
// no way to carry it.
Bytes FromRtu(const Bytes& rtu, std::uint16_t transaction);

// Cuts MBAP replies out of a TCP stream and hands on those to the transaction in flight as RTU
// frames. What it holds stays below one reply.
class ReplyStream {
public:
    // The next reply to this transaction is handed on; any other reply is dropped.
    void Expect(std::uint16_t transaction) { m_expected = transaction; m_expecting = true; }
    // Takes stream bytes and appends the RTU frame of every reply they complete to `rtu`.
    // A reply to another transaction is dropped; so is the whole stream buffered so far when a
    // header is no Modbus TCP header (another protocol, a length no PDU has), since nothing
    // after it can be told apart.
    void Feed(const std::uint8_t* data, std::size_t size, Bytes& rtu);
    std::size_t Buffered() const { return m_buffer.size(); }
    // Replies dropped for another transaction, and streams dropped as not Modbus TCP.
    unsigned Mismatched() const { return m_mismatched; }
    unsigned Garbled() const { return m_garbled; }

private:
    Bytes m_buffer;
    std::uint16_t m_expected = 0;
    bool m_expecting = false;
    unsigned m_mismatched = 0;
    unsigned m_garbled = 0;
};

} // namespace mbap
