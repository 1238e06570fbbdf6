// Test knobs of the simulator: late, cut, chunked, dropped or corrupted replies, and the
// line timing of pseudo-terminals.
#pragma once

#include <cstddef>

struct Knobs {
    int replyDelayMs = 0;
    std::size_t splitAt = 0; // >0: send the reply in two bursts, the first of this many bytes
    int splitGapMs = 0;
    int dropEvery = 0;    // >0: drop every Nth reply (1 drops all)
    int corruptEvery = 0; // >0: corrupt the CRC of every Nth reply
    // Replies written at once and frames ended by at least ptyGapFloorMs of silence, instead
    // of the line's own timing (3.5 characters of silence, bytes at their character time).
    bool instant = false;
    int ptyGapFloorMs = 10; // also the least silence ending a frame on a real device
    std::size_t chunkBytes = 0; // >0: hand replies over in pieces of this many bytes ...
    int chunkGapMs = 0;         // ... this many milliseconds apart
    int maxClients = 32;        // TCP clients served at once per listener; more are refused
    int idleTimeoutS = 60;      // a TCP client that sends nothing this long is closed (0: never)
};
