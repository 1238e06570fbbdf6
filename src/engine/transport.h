// A byte stream to modules: a serial line today, a TCP connection to a gateway next. The
// exchange engine sees only this, so nothing above it assumes a serial line.
#pragma once

#include "codec.h"

#include <string>

namespace kv31 {

class Transport {
public:
    virtual ~Transport() = default;

    // Opens (or reconnects); on failure `error` says why, in words for the user.
    virtual bool Open(std::string& error) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Hands a whole frame over; false when the transport failed.
    virtual bool Write(const Bytes& frame) = 0;
    // Waits at most waitMs for input and appends whatever has come to `into`: the number of
    // bytes appended, 0 when nothing came in time, negative when the transport failed.
    virtual int Read(Bytes& into, int waitMs) = 0;
    // What the user calls it (a device path, a gateway address).
    virtual std::string Name() const = 0;
    // Why the transport last failed (a refused or dropped connection), in words; empty when
    // it cannot tell.
    virtual std::string LastError() const { return {}; }
    // Whether the open transport has gone for good (a device that went away, a connection the
    // far end closed or reset): nothing but Close and a new Open brings it back.
    virtual bool Lost() const { return false; }
};

} // namespace kv31
