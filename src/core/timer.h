// A window timer as the serial link and the reply cycle see it: an interval, an enabled
// state and a tick that several listeners receive in the order they connected.
// QtTimer drives it from the event loop; tests fire it by hand.
#pragma once

#include "event.h"

class Timer {
public:
    virtual ~Timer() = default;

    int Interval() const { return m_interval; }
    bool Enabled() const { return m_enabled; }

    // Changing the interval of a running timer restarts its count, as does disabling and
    // enabling it again; enabling a running timer changes nothing.
    void SetInterval(int ms)
    {
        m_interval = ms;
        Apply();
    }
    void SetEnabled(bool enabled)
    {
        if (m_enabled == enabled)
            return;
        m_enabled = enabled;
        Apply();
    }

    // Delivers one tick to every listener.
    void Tick() { Ticked.Raise(); }

    Event<> Ticked;

protected:
    // Lets a backend follow a change of interval or enabled state.
    virtual void Apply() {}

private:
    int m_interval = 0;
    bool m_enabled = false;
};
