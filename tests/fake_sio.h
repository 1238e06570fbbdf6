// A serial port library for tests: ports that exist or not, results to fail on demand,
// bytes to hand to sio_read, and a log of every call.
#pragma once

#include "sio.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class FakeSio : public Sio {
public:
    std::set<int> present;           // ports that open
    std::set<int> open;              // ports open now
    std::map<std::string, int> fail; // routine name -> result to return instead of 0
    std::deque<std::vector<std::uint8_t>> incoming; // one chunk per sio_read
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::string> calls;
    int baud = 9600;
    int writeTimeout = 500;
    std::vector<int> timeoutsSet;
    int lastBaudCode = -1, lastMode = -1, lastFlow = -1;

    int Result(const std::string& name)
    {
        calls.push_back(name);
        const auto it = fail.find(name);
        return it == fail.end() ? 0 : it->second;
    }

    int sio_open(int port) override
    {
        calls.push_back("sio_open " + std::to_string(port));
        if (!present.count(port) || open.count(port))
            return SIO_OPENFAIL;
        open.insert(port);
        return 0;
    }
    int sio_close(int port) override
    {
        calls.push_back("sio_close " + std::to_string(port));
        open.erase(port);
        return 0;
    }
    int sio_ioctl(int, int baudCode, int mode) override
    {
        lastBaudCode = baudCode;
        lastMode = mode;
        return Result("sio_ioctl");
    }
    int sio_flowctrl(int, int flow) override
    {
        lastFlow = flow;
        return Result("sio_flowctrl");
    }
    int sio_DTR(int, int) override { return Result("sio_DTR"); }
    int sio_RTS(int, int) override { return Result("sio_RTS"); }
    int sio_getbaud(int) override
    {
        calls.push_back("sio_getbaud");
        return baud;
    }
    int sio_SetWriteTimeouts(int, int ms) override
    {
        calls.push_back("sio_SetWriteTimeouts");
        timeoutsSet.push_back(ms);
        writeTimeout = ms;
        return 0;
    }
    int sio_GetWriteTimeouts(int, int& ms) override
    {
        calls.push_back("sio_GetWriteTimeouts");
        ms = writeTimeout;
        return 0;
    }
    bool readFails = false; // the device went away: sio_read reports an error
    int sio_waitinput(int, int) override { return incoming.empty() ? 0 : static_cast<int>(incoming.front().size()); }
    int sio_read(int, std::uint8_t* buf, int len) override
    {
        if (readFails)
            return SIO_READFAIL;
        if (incoming.empty())
            return 0;
        auto chunk = incoming.front();
        incoming.pop_front();
        const int n = std::min<int>(len, static_cast<int>(chunk.size()));
        std::copy_n(chunk.begin(), n, buf);
        if (n < static_cast<int>(chunk.size()))
            incoming.push_front(std::vector<std::uint8_t>(chunk.begin() + n, chunk.end()));
        return n;
    }
    // Sees every frame written, with its port and the library baud code in force.
    std::function<void(int port, int baudCode, const std::vector<std::uint8_t>&)> onWrite;
    int sio_write(int port, const std::uint8_t* buf, int len) override
    {
        calls.push_back("sio_write");
        if (onWrite)
            onWrite(port, lastBaudCode, std::vector<std::uint8_t>(buf, buf + len));
        if (const auto it = fail.find("sio_write"); it != fail.end())
            return it->second;
        written.emplace_back(buf, buf + len);
        return len;
    }
};
