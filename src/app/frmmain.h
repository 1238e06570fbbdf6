// The main window: port panel, module command panels and traffic pane.
#pragma once

#include "cautocomm.h"
#include "ccomm.h"
#include "module_commands.h"
#include "port_access.h"
#include "app_settings.h"
#include "product.h"
#include "reply_cycle.h"
#include "settings_store.h"

#include <QDateTime>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TrafficLog;

// What the window takes from outside, so tests can drive time, ports and message boxes.
struct MainServices {
    Sio& sio;
    TickSource tickCount = SystemTickCount;
    std::function<std::unique_ptr<Timer>()> makeTimer;
    Messages& messages;
    SettingsStore& settings;
    std::function<std::string(int)> describePort;  // tooltip of a port's list entry
    std::function<PortCheck(int)> checkPort;       // why a port number did not open
    std::string webAddress = kv31::kDefaultWebAddress;
    // Lets pending window events run in the middle of an auto-detection step.
    std::function<void()> processEvents;
    // The traffic log file (--log or Window/LogFile): every entry is appended as it is logged,
    // each line with its date and time. Empty: none.
    std::string logFile = {};
    // Local time, for the traffic pane's time stamps and the log file.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // Asks where to save the traffic pane (a file dialog), given a suggested file name; an
    // empty answer cancels.
    std::function<std::string(const std::string&)> askSavePath = {};
    // The port numbers that open, ascending, for the port list at start-up (gateways are
    // checked all at once there). Unset: the port object tries each number in turn.
    std::function<std::vector<std::int32_t>()> listPorts = {};
    // Why a gateway's port number did not connect when it was last opened; empty otherwise.
    std::function<std::string(int)> gatewayError = {};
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
    // The second line of "the port could not be opened": why, as far as can be told.
    QString OpenFailureReason(int port, int rate, int result) const;
    void cmdClosePort_Click();
    void SetButtonState();
    void Command1_Click();
    cAutoComm* AutoDetector() { return oAC.get(); }

    // The traffic pane's context menu (Copy, Select all, Save as..., Clear, Timestamps, Decode), made
    // of the actions the window keeps; the caller owns it.
    QMenu* TrafficMenu();
    // Writes the pane's text as UTF-8 to a file the user names.
    void SaveTraffic();

private:
    void Load();
    // The steps of Load, in order.
    void CreateParts();
    void ConnectTrafficPane();
    void OpenLogFile();
    void ConnectButtons();
    void ResetPortControls();
    void FillPortList();
    void RestoreRate();
    void Unload();
    void WireCommands(const ButtonTable& buttons);
    void CreateTrafficActions();
    // Decode on the traffic pane: each frame's meaning after its hex.
    void SetDecoding(bool on);
    static QString ExceptionText(std::uint8_t code);
    static QString FunctionText(std::uint8_t function);
    void oComm_OnLost();
    void ConnectAutoDetector();
    void oAC_StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate);
    void oAC_EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK);
    void oAC_RecvData(Bytes& outData, bool& isContinue);
    void oAC_AllOK();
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
    std::unique_ptr<cAutoComm> oAC;
    std::unique_ptr<cAutoComm> m_retiredAC; // a finished search's engine, freed outside its own events
    bool m_searching = false;
    // While a search has the port, every button that would open, close or use it is disabled;
    // these are the ones to enable again at its end.
    std::vector<QPushButton*> m_heldBySearch;
    void HoldPortControls(bool hold);
    std::unique_ptr<cComm> oComm;
    std::unique_ptr<ReplyCycle> m_cycle;
    std::unique_ptr<ModuleCommands> m_commands;
    std::unique_ptr<Messages> m_messages; // the services' boxes, in the window's language
    std::unique_ptr<TrafficLog> m_log;
    std::vector<QAction*> m_trafficActions;
    bool m_unloaded = false;
};
