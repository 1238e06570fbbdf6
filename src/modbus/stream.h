// Cuts frames out of a byte stream (a TCP connection, a serial line read in arbitrary pieces):
// a frame ends at the length its header or its function announces, never at a pause. What the
// framer holds is bounded: Feed takes no more than Room(). What to do with bytes that cannot
// begin a frame is the caller's choice (a server drops them or closes the connection, a monitor
// skips a byte and looks again), so Next() only says so and leaves them in place.
#pragma once

#include "mbap.h"
#include "rtu.h"

#include <optional>
#include <string>

namespace modbus {

enum class Encoding { Rtu, Mbap };

class StreamFramer {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;

    StreamFramer(Encoding encoding, Direction direction, std::size_t capacity = kDefaultCapacity);

    // How many bytes Feed takes now.
    std::size_t Room() const { return m_capacity - m_buffer.size(); }
    // Takes at most Room() bytes; returns how many it took.
    std::size_t Feed(const std::uint8_t* data, std::size_t size);
    std::size_t Buffered() const { return m_buffer.size(); }
    const Bytes& Held() const { return m_buffer; }

    enum class Status {
        Frame,    // `frame` and `wire` hold the next frame, taken off the stream
        NeedMore, // the bytes held begin a frame that is not complete yet
        Invalid,  // the bytes held cannot begin a frame here (`why`); nothing was taken
    };
    struct Cut {
        Status status = Status::NeedMore;
        Frame frame;
        Bytes wire; // the frame as it came
        std::string why;
    };
    Cut Next();

    // Drops bytes from the front (after Invalid: 1 to look again one byte on, or all of them).
    void Drop(std::size_t count);
    void DropAll() { Drop(m_buffer.size()); }

private:
    Cut NextRtu();
    Cut NextMbap();
    Cut Take(std::size_t length, Frame frame);

    Encoding m_encoding;
    Direction m_direction;
    std::size_t m_capacity;
    Bytes m_buffer;
};

// Cuts the RTU frames of both directions out of one half-duplex line, where requests and their
// replies follow one another in a single stream (a tap on the pair, a capture): at each place
// the request form and the reply form of the function are both tried, and a form is taken once
// its bytes have come and its CRC checks, the shorter first. A write's echo has the bytes of its
// request, so such a frame fits both forms: which it is depends on what came before it, which
// is the caller's to judge, as is which form to expect first. Only frames a device could send
// are taken (PlausibleRtuHead: a station of 0 to 247, a real exception), so random bytes whose
// CRC happens to check stay noise. Like StreamFramer it holds at most its capacity and leaves
// bytes that begin no frame in place for the caller to drop.
class LineFramer {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;

    explicit LineFramer(std::size_t capacity = kDefaultCapacity);

    std::size_t Room() const { return m_capacity - m_buffer.size(); }
    std::size_t Feed(const std::uint8_t* data, std::size_t size);
    std::size_t Buffered() const { return m_buffer.size(); }
    const Bytes& Held() const { return m_buffer; }

    using Status = StreamFramer::Status;
    struct Cut {
        Status status = Status::NeedMore;
        bool request = false, reply = false; // Frame: the forms it fits (an echo fits both)
        Frame frame;
        Bytes wire;
        std::string why;
    };
    // The next frame at the front, NeedMore while a form that could still check waits for
    // bytes, Invalid when no form can begin here. With `prefer` (a reply when a request of its
    // station and function waits for one), that form is taken whenever it checks, and waited
    // for while its bytes are still coming, before the other one; otherwise the shorter form
    // that checks is taken: a reply whose first bytes happen to check as a request is still read
    // whole where one is expected.
    Cut Next(std::optional<Direction> prefer = std::nullopt);
    // The first place after the front where a whole frame checks, or nothing: after the line
    // has been quiet, bytes in front of it that still wait for a long form can never be one.
    std::optional<std::size_t> NextWholeFrameAfterFront() const;

    void Drop(std::size_t count);
    void DropAll() { Drop(m_buffer.size()); }

private:
    std::size_t m_capacity;
    Bytes m_buffer;
};

} // namespace modbus
