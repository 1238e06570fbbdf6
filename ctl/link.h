// One serial line to modules, for scripts: opens a port through the port library, sends a
// request and reads its reply until the expected length has come (or the line falls silent
// for 3.5 characters), and judges the reply against the request.
#pragma once

#include "request.h"
#include "sio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace ctl {

enum class Outcome {
    Ok,
    Timeout,      // nothing came
    Exception,    // the module refused: exceptionCode says why
    Corrupt,      // a bad CRC
    Mismatch,     // not an answer to this request (other station, function, count, register)
    PortError,    // the port failed under us
};
std::string Describe(Outcome outcome, std::uint8_t exceptionCode = 0);

struct Result {
    Outcome outcome = Outcome::Timeout;
    Bytes reply;
    std::uint8_t exceptionCode = 0;
    int attempts = 0;
};

struct LineSettings {
    int rate = 9600;
    int parity = 0; // 0 none, 1 odd, 2 even
    int stopBits = 1;
};

class Link {
public:
    using Clock = std::chrono::steady_clock;
    Link(Sio& sio, int port);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The library's result of opening and configuring (0 on success).
    int Open(const LineSettings& line);
    void Close();
    bool IsOpen() const { return m_open; }

    // Sends the request and reads its reply; retries after a timeout, a corrupt or a
    // mismatched reply, at most `retries` times.
    Result Exchange(std::uint8_t station, const kv31::Request& request, int timeoutMs, int retries);

    // Every frame in hex, as the window's traffic pane shows it.
    std::ostream* verbose = nullptr;

    // The silence that ends a frame: 3.5 characters, at least 1.75 ms above 19200.
    static double FrameGapMs(int rate);

private:
    Result Once(std::uint8_t station, const kv31::Request& request, int timeoutMs);
    void Drain();

    Sio& m_sio;
    int m_port;
    int m_rate = 9600;
    bool m_open = false;
};

} // namespace ctl
