// The main window: port panel, module command panels and traffic pane.
#pragma once

#include "ccomm.h"
#include "module_commands.h"
#include "product.h"
#include "reply_cycle.h"
#include "settings_store.h"

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QPlainTextEdit;

// What the window takes from outside, so tests can drive time, ports and message boxes.
struct MainServices {
    Sio& sio;
    TickSource tickCount = SystemTickCount;
    std::function<std::unique_ptr<Timer>()> makeTimer;
    Messages& messages;
    SettingsStore& settings;
    std::function<std::string(int)> describePort;  // tooltip of a port's list entry
    std::string webAddress = kv31::kDefaultWebAddress;
};

class frmMain : public QWidget, public IForm {
    Q_OBJECT
public:
    explicit frmMain(MainServices services, QWidget* parent = nullptr);
    ~frmMain() override;

    cComm& Comm() { return *oComm; }
    ReplyCycle& Cycle() { return *m_cycle; }
    Timer& TimerPCComm() { return *timerPCComm; }
    Timer& ReplyTimer() { return *Timer1; }
    IForm& Form() { return *this; }

    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void SetButtonState();

private:
    void Load();
    void Unload();
    void WireCommands(const ButtonTable& buttons);
    void oComm_OnLost();
    bool eventFilter(QObject* watched, QEvent* event) override;

public:
    // IForm over the widgets.
    std::string Text(const std::string& name) const override;
    void SetText(const std::string& name, const std::string& text) override;
    int ListIndex(const std::string& name) const override;
    void SetListIndex(const std::string& name, int index) override;
    bool Checked(const std::string& name) const override;

private:
    template <typename T>
    T* Control(const char* name) const
    {
        return findChild<T*>(QString::fromLatin1(name));
    }

    MainServices m_services;
    std::unique_ptr<Timer> timerPCComm;
    std::unique_ptr<Timer> Timer1;
    std::unique_ptr<cComm> oComm;
    std::unique_ptr<ReplyCycle> m_cycle;
    std::unique_ptr<ModuleCommands> m_commands;
    bool m_unloaded = false;
};
