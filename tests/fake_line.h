// A transport whose time is virtual: a responder schedules what the far end sends for each
// frame written, and reads move the clock to the next arrival or by the whole wait. Engine
// tests drive timeouts, byte timeouts and settling with it without sleeping.
#pragma once

#include "transport.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

class FakeLine : public kv31::Transport {
public:
    struct Arrival {
        std::int64_t atMs;
        Bytes bytes;
    };
    // Given the frame written and the time, what arrives and when.
    std::function<std::vector<Arrival>(const Bytes& frame, std::int64_t nowMs)> responder;

    std::int64_t now = 1000;
    std::vector<Bytes> written;
    std::vector<Arrival> pending;
    bool open = true;

    std::int64_t Now() const { return now; }

    bool Open(std::string&) override { return open = true; }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    bool Write(const Bytes& frame) override
    {
        written.push_back(frame);
        if (responder)
            for (Arrival& a : responder(frame, now))
                pending.push_back(std::move(a));
        return true;
    }
    int Read(Bytes& into, int waitMs) override
    {
        std::sort(pending.begin(), pending.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
        if (pending.empty() || pending.front().atMs > now + waitMs) {
            now += waitMs;
            return 0;
        }
        now = std::max(now, pending.front().atMs);
        int n = 0;
        while (!pending.empty() && pending.front().atMs <= now) {
            into.insert(into.end(), pending.front().bytes.begin(), pending.front().bytes.end());
            n += static_cast<int>(pending.front().bytes.size());
            pending.erase(pending.begin());
        }
        return n;
    }
    std::string Name() const override { return "fake"; }

    // `reply` in pieces of `chunk` bytes, the first at `delayMs`, the rest `gapMs` apart.
    static std::vector<Arrival> Chunked(const Bytes& reply, std::int64_t from, int delayMs, std::size_t chunk, int gapMs)
    {
        std::vector<Arrival> out;
        std::int64_t at = from + delayMs;
        for (std::size_t i = 0; i < reply.size(); i += chunk, at += gapMs)
            out.push_back({at, Bytes(reply.begin() + static_cast<std::ptrdiff_t>(i),
                                     reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), i + chunk)))});
        return out;
    }
};
