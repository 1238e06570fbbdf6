/*
 * Opens a pseudo-terminal pair in raw mode and keeps both descriptors: the test writes and reads
 * the master through Write and Read, while the slave's path goes to the code under test.
 * CloseFarEnd closes the master early, as a device that vanished, and the destructor then closes
 * only the slave.
 */
#include "pty_pair.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Both ends go raw so bytes cross unchanged, with no echo, no line buffering and no newline
    // translation.
    termios tio{};
    ::tcgetattr(m_master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_master, TCSANOW, &tio);
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    m_path = name;
}

PtyPair::~PtyPair()
{
    CloseFarEnd();
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyPair::Write(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried, and a short write continues from where it
        // stopped.
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("write to pty failed");
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> PtyPair::Read(std::size_t count, int timeoutMs)
{
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd pfd{m_master, POLLIN, 0};
        // A poll that times out or fails ends the read with what arrived so far, which may be
        // fewer than count bytes.
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            break;
        std::uint8_t buf[256];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

void PtyPair::CloseFarEnd()
{
    if (m_master >= 0)
        ::close(m_master);
    // Marking the master closed keeps the destructor from closing it a second time after an
    // earlier CloseFarEnd.
    m_master = -1;
}
