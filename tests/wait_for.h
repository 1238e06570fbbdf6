// Waits for an event a test is not told of directly (a line in a log, a file appearing or
// going) by looking again every few milliseconds. The watchdog only keeps a broken program from
// hanging the test: nothing that works comes near it, however loaded the machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

constexpr int kWatchdogMs = 60000;
constexpr std::chrono::milliseconds kWatchdog{kWatchdogMs};

// True once `happened` holds; false when it still does not after the watchdog.
inline bool WaitFor(const std::function<bool()>& happened, std::chrono::milliseconds watchdog = kWatchdog)
{
    const auto giveUp = std::chrono::steady_clock::now() + watchdog;
    while (!happened()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return happened();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
