// A timer that ticks only when the test fires it.
#pragma once

#include "timer.h"

// FireIfEnabled ticks it only while enabled, as a real timer would.
class ManualTimer : public Timer {
public:
    bool FireIfEnabled()
    {
        if (!Enabled())
            return false;
        Tick();
        return true;
    }
};
