// The simulated module's request handling: the line's bytes in bursts, assembled into frames
// and answered.
#include "frame_assembler.h"
#include "module.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::int64_t clock = 0;
    Module module(ModuleConfig{}, [&clock] { return clock; });
    FrameAssembler line;
    FrameAssembler::Clock::time_point now{};
    // Each burst: a length byte, then that many bytes; a silence follows every burst.
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at];
        ++at;
        const std::size_t n = std::min(length, size - at);
        line.Add(data + at, n, now);
        at += n;
        now += std::chrono::milliseconds(20);
        clock += 20;
        if (const auto frame = line.Take(now, std::chrono::milliseconds(10))) {
            if (const auto reply = module.Handle(*frame)) {
                if (reply->size() < 5 || reply->size() > modbus::kRtuMaxBytes)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
