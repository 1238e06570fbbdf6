// When each byte of a module's reply reaches the other end of a serial line: paced at the
// line's rate (a character's time is LineTime of line_settings.h), optionally cut in two or
// handed over in pieces as a USB adapter does.
#pragma once

#include "codec.h"
#include "knobs.h"
#include "line_settings.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace line {

using Clock = std::chrono::steady_clock;

struct ReplyTiming {
    bool paced = true; // bytes take their character time on the line; otherwise all at once
    int rate = 9600;
    std::size_t splitAt = 0; // >0: a pause of splitGap after this many bytes
    Clock::duration splitGap{};
    std::size_t chunkBytes = 0; // >0: handed over in pieces of this many bytes ...
    Clock::duration chunkGap{}; // ... piece k not before start + k * chunkGap
};

// The pieces the knobs ask for (a split, chunks); pacing and rate are the caller's.
inline ReplyTiming PiecesOf(const Knobs& k)
{
    ReplyTiming t;
    t.splitAt = k.splitAt;
    t.splitGap = std::chrono::milliseconds(k.splitGapMs);
    t.chunkBytes = k.chunkBytes;
    t.chunkGap = std::chrono::milliseconds(k.chunkGapMs);
    return t;
}

struct Piece {
    Clock::time_point due;
    Bytes bytes;
};

struct Schedule {
    std::vector<Piece> pieces; // in order, due times never decreasing
    Clock::time_point lineFree; // when the last byte has crossed the line
};

// When each part of `reply`, whose first byte starts on the line at `start`, is handed to
// the reader. Paced: byte i is there once its character time has passed, start + (i+1)
// character times (plus the split pause for the bytes after the cut). A chunked piece is
// never there before its last byte has crossed the line.
inline Schedule ScheduleReply(const Bytes& reply, Clock::time_point start, const ReplyTiming& timing)
{
    const Clock::duration charTime = timing.paced ? kv31::LineTime(timing.rate) : Clock::duration{};
    const bool split = timing.splitAt > 0 && timing.splitAt < reply.size();
    std::vector<Clock::time_point> arrival(reply.size());
    Clock::time_point at = start;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (split && i == timing.splitAt)
            at += timing.splitGap;
        at += charTime;
        arrival[i] = at;
    }

    Schedule out;
    out.lineFree = reply.empty() ? start : arrival.back();
    auto add = [&](Clock::time_point due, std::size_t from, std::size_t to) {
        if (!out.pieces.empty() && out.pieces.back().due == due)
            out.pieces.back().bytes.insert(out.pieces.back().bytes.end(), reply.data() + from, reply.data() + to);
        else
            out.pieces.push_back({due, Bytes(reply.data() + from, reply.data() + to)});
    };
    if (timing.chunkBytes == 0) {
        for (std::size_t i = 0; i < reply.size(); ++i)
            add(arrival[i], i, i + 1);
        return out;
    }
    for (std::size_t from = 0, k = 0; from < reply.size(); from += timing.chunkBytes, ++k) {
        const std::size_t to = std::min(reply.size(), from + timing.chunkBytes);
        out.pieces.push_back({std::max(start + timing.chunkGap * static_cast<long>(k), arrival[to - 1]),
                              Bytes(reply.data() + from, reply.data() + to)});
    }
    return out;
}

} // namespace line
