// A Timer driven by a QTimer on the event loop.
#pragma once

#include "timer.h"

#include <QTimer>

class QtTimer : public Timer {
public:
    QtTimer()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    }

protected:
    void Apply() override
    {
        if (Enabled())
            m_timer.start(Interval() > 0 ? Interval() : 1);
        else
            m_timer.stop();
    }

private:
    QTimer m_timer;
};
