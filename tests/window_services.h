// The main window on fakes for the language and traffic-log tests: a port library with
// COM1, hand-fired timers, recorded message boxes, settings in memory, a fixed clock and a
// save dialog that answers what the test says.
#pragma once

#include "fake_sio.h"
#include "fakes.h"
#include "frmmain.h"
#include "manual_timer.h"
#include "memory_settings.h"

#include <QDateTime>
#include <memory>
#include <string>
#include <vector>

struct FakeWindow {
    FakeSio sio;
    MemorySettingsStore settings;
    RecordingMessages messages;
    std::vector<ManualTimer*> timers;
    QDateTime now{QDate(2024, 5, 6), QTime(12, 34, 56, 789)};
    std::string logFile;
    std::string saveAnswer; // the path the save dialog returns; empty: cancelled
    std::vector<std::string> saveAsked;
    std::function<PortCheck(int)> checkPort;
    std::uint32_t tick = 0; // the port object's tick counter, moved by the test

    FakeWindow() { sio.present = {1}; }

    std::unique_ptr<frmMain> Open()
    {
        timers.clear();
        MainServices services{sio,      [this] { return tick; },
                              [this] {
                                  auto t = std::make_unique<ManualTimer>();
                                  timers.push_back(t.get());
                                  return t;
                              },
                              messages, settings, {}, checkPort, "www.kv31-module.example", {}};
        services.logFile = logFile;
        services.now = [this] { return now; };
        services.askSavePath = [this](const std::string& suggested) {
            saveAsked.push_back(suggested);
            return saveAnswer;
        };
        return std::make_unique<frmMain>(services);
    }
};
