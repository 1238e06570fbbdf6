/*
 * Builds and drives the main window: a fixed-size widget whose controls come from a layout table,
 * tied to a serial port object, a reply cycle that sends requests and keeps the traffic text, the
 * module command panels and an auto-detector. The constructor lays out the controls and makes both
 * timers, then Load runs its steps in a fixed order, because each step uses parts made by earlier
 * ones. Opening and closing the port switch which port controls are enabled. Each auto-detection
 * builds a fresh detector, disables the buttons that could clash with it, and frees it through a
 * queued call when it finishes. The window also serves the command code as an IForm, reading and
 * writing widgets by object name.
 */
#include "frmmain.h"

#include "app_settings.h"
#include "codec.h"
#include "language.h"
#include "layout.h"
#include "meaning.h"
#include "qt_messages.h"
#include "request.h"
#include "text.h"
#include "traffic_log.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>

#include <iostream>

namespace {

// Client area: 6675 twips wide, so the buttons at the right edge show whole, and tall enough
// for the traffic pane.
constexpr int kClientWidth = 445;
constexpr int kClientHeight = 595;

// The same icon as the desktop's, built in at every size it is installed in.
QIcon WindowIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/%1/kv31tool.png").arg(size), QSize(size, size));
    return icon;
}

// Reads a stored setting as an int. Surrounding whitespace is trimmed. Missing text, text that is
// not a whole decimal number, or a number outside the int range gives nullopt.
std::optional<int> WholeNumber(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    const QString s = QString::fromStdString(*text).trimmed();
    bool ok = false;
    const int value = s.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

frmMain::frmMain(MainServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    // A window title is plain text: nothing in the address can act as markup.
    setWindowTitle(QString("%1 %2").arg(TrLogic(QString::fromUtf8(kv31::kProductName)), QString::fromStdString(m_services.webAddress).toUpper()));
    setWindowIcon(WindowIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(SongTi(kWindowFontPt));
    setFixedSize(kClientWidth, kClientHeight);
    setStyleSheet(kFrameStyle);
    // BuildControls creates the named child widgets that Control<T> later finds by name; every
    // step after this relies on those names existing.
    BuildControls(this, MainWindowLayout());
    // CLR overlaps the top of the pane; keep it whole and clickable.
    findChild<QWidget*>("Command23")->raise();
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    // Both timers must exist before Load runs: CreateParts hands Timer1 to the cycle, and
    // ResetPortControls hands timerPCComm to the port object.
    timerPCComm = m_services.makeTimer();
    Timer1 = m_services.makeTimer();
    Load();
}

frmMain::~frmMain()
{
    Unload();
}

void frmMain::Load()
{
    CreateParts();
    ConnectTrafficPane();
    OpenLogFile();
    ConnectButtons();
    ResetPortControls();
    FillPortList();
    RestoreRate();
}

// The auto-detector, the port object, the messages, the traffic log and the request/reply
// cycle that ties them together.
void frmMain::CreateParts()
{
    // This first detector is only a placeholder; each Command1_Click replaces it with a new one.
    oAC = std::make_unique<cAutoComm>(m_services.processEvents);
    oComm = std::make_unique<cComm>(m_services.sio, m_services.tickCount);
    m_messages = std::make_unique<TranslatedMessages>(m_services.messages);
    m_log = std::make_unique<TrafficLog>(m_services.now);
    // The cycle keeps references to the port object, the reply timer, this window and the
    // messages, so Unload resets it before the port object.
    m_cycle = std::make_unique<ReplyCycle>(*oComm, *Timer1, *this, *m_messages);
    m_cycle->AllowMonitor = true;
    // Entries reach the pane only through the traffic log, which gives it the place to add time
    // stamps and copy lines to the log file.
    m_cycle->OnEntry = [this](const std::string& entry) { return m_log->Entry(entry); };
    m_cycle->ResetMonitor(TrLogic(std::string(ReplyCycle::kMonitorStart)));
}

// The traffic pane shows the cycle's text as it grows; CLR clears it; a right click offers its
// menu.
void frmMain::ConnectTrafficPane()
{
    auto* pane = Control<QPlainTextEdit>("txtMonitor");
    // The pane first shows whatever text the monitor already holds. '\r' is stripped because the
    // cycle's text uses "\r\n" line ends, and the pane needs only '\n'.
    pane->setPlainText(QString::fromStdString(m_cycle->MonitorText()).remove('\r'));
    m_cycle->MonitorAppended.Connect([pane](const std::string& added) {
        // Moving to the end first makes added text land at the end even if the user has clicked
        // elsewhere in the pane; moving again afterwards keeps the newest line in view.
        pane->moveCursor(QTextCursor::End);
        pane->insertPlainText(QString::fromStdString(added).remove('\r'));
        pane->moveCursor(QTextCursor::End);
    });
    m_cycle->MonitorReplaced.Connect([pane](const std::string& text) {
        pane->setPlainText(QString::fromStdString(text).remove('\r'));
        pane->moveCursor(QTextCursor::End);
    });
    connect(Control<QPushButton>("Command23"), &QPushButton::clicked, this, [this] { m_cycle->ClearMonitor(); });
    CreateTrafficActions();
    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane, &QWidget::customContextMenuRequested, this, [this, pane](const QPoint& at) {
        // A new menu is made for each right click and freed when exec returns; its actions belong
        // to the window, so they outlive it.
        const std::unique_ptr<QMenu> menu(TrafficMenu());
        // The requested point is in viewport coordinates, so it is mapped from the viewport rather
        // than from the pane.
        menu->exec(pane->viewport()->mapToGlobal(at));
    });
}

// The log file of --log or the settings; a file that cannot be written gives one line in the
// pane.
void frmMain::OpenLogFile()
{
    if (!m_services.logFile.empty()) {
        const QString warning = m_log->OpenFile(QString::fromStdString(m_services.logFile));
        // OpenFile returns an empty string on success; only a failure adds a line to the pane.
        if (!warning.isEmpty())
            m_cycle->AppendMonitor(warning.toStdString());
    }
}

// The command groups' buttons, the rate list's change, auto-detection, open and close, and a
// port that goes away.
void frmMain::ConnectButtons()
{
    const CommandContext context{*m_cycle, *this, *m_messages};
    // Warnings about the stored keys go to standard error, because the window is not shown yet.
    m_commands = std::make_unique<ModuleCommands>(context, KeysFromSettings(m_services.settings, std::cerr));
    WireCommands(m_commands->Buttons());
    auto* bt = Control<QComboBox>("bt");
    // Both a change of bt's selection and bt losing focus (see eventFilter) call
    // bt_SelectionChanged.
    connect(bt, &QComboBox::currentIndexChanged, this, [this] { m_commands->settings.bt_SelectionChanged(); });
    bt->installEventFilter(this);

    connect(Control<QPushButton>("Command1"), &QPushButton::clicked, this, [this] { Command1_Click(); });
    connect(Control<QPushButton>("cmdOpenPort"), &QPushButton::clicked, this, [this] { cmdOpenPort_Click(); });
    connect(Control<QPushButton>("cmdClosePort"), &QPushButton::clicked, this, [this] { cmdClosePort_Click(); });

    oComm->OnLost.Connect([this] { oComm_OnLost(); });
}

void frmMain::ResetPortControls()
{
    Control<QComboBox>("StopBit")->setCurrentIndex(0);
    Control<QComboBox>("Parity")->setCurrentIndex(0);
    // The port object receives its timer before any open is attempted; SetButtonState then enables
    // the controls for a closed port.
    oComm->InitObject(*timerPCComm);
    SetButtonState();
}

// The ports that open, the one used last chosen; none: a message that says why, where a
// port's check can tell.
void frmMain::FillPortList()
{
    std::vector<std::int32_t> ports;
    int found = 0;
    // If listPorts is set, its list is used as given. Otherwise GetComPortList fills `ports` and
    // returns the count.
    if (m_services.listPorts) {
        ports = m_services.listPorts();
        found = static_cast<int>(ports.size());
    } else {
        found = oComm->GetComPortList(ports);
    }
    auto* comboPort = Control<QComboBox>("ComboPort");
    if (found > 0) {
        comboPort->clear();
        for (int i = 0; i < found; ++i) {
            // The entries are named COMn, and cmdOpenPort_Click reads the number back from that
            // text.
            comboPort->addItem(QString("COM%1").arg(ports[static_cast<std::size_t>(i)]));
            if (m_services.describePort)
                comboPort->setItemData(i, QString::fromStdString(m_services.describePort(ports[static_cast<std::size_t>(i)])),
                                       Qt::ToolTipRole);
        }
        // The saved value is a position in the list, not a port number. A position the list does
        // not reach gives -1, meaning no selection: saved 5 with 3 ports found selects nothing.
        const int saved = WholeNumber(m_services.settings.Read("Config", "ComPort")).value_or(0);
        comboPort->setCurrentIndex(saved >= 0 && saved < found ? saved : -1);
    } else {
        // A user outside the group that owns the devices sees no port at all: say which
        // device was refused and how to fix it, or which path is no serial port.
        std::string text = tr("未发现串口!").toStdString();
        // The search stops at the first port that reports no permission or not serial; ports with
        // nothing behind them are passed over. Without checkPort the loop does not run, and only
        // the first line is shown.
        for (int port = 1; port <= 100 && m_services.checkPort; ++port) {
            const PortCheck check = m_services.checkPort(port);
            if (check.state == PortState::NoPermission || check.state == PortState::NotSerial) {
                text += "\n" + (CurrentLanguage() == Language::English ? PortHintEn(check) : PortHintZh(check));
                break;
            }
        }
        m_messages->Show(text, MsgIcon::Information, tr("警告").toStdString());
    }
}

// The rate used last, the first of the list when the setting does not name one.
void frmMain::RestoreRate()
{
    auto* combt = Control<QComboBox>("Combt");
    // Baudrate is stored as a position in Combt, written at each open; a missing, non-numeric or
    // out-of-range value falls back to position 0.
    int baud = WholeNumber(m_services.settings.Read("Config", "Baudrate")).value_or(0);
    if (baud < 0 || baud >= combt->count())
        baud = 0;
    combt->setCurrentIndex(baud);
}

void frmMain::Unload()
{
    // Unload runs from the destructor; this guard makes any later call do nothing.
    if (m_unloaded)
        return;
    m_unloaded = true;
    // The port is closed before its users are freed. The cycle, which refers to the port object,
    // is reset before the port object itself.
    oComm->CloseComm();
    oAC.reset();
    m_retiredAC.reset();
    m_commands.reset();
    m_cycle.reset();
    oComm.reset();
}

void frmMain::oComm_OnLost()
{
    // During a search the engine opens and closes ports itself; a port lost there is its try's.
    if (m_searching)
        return;
    // The port object has closed the port already: show the panel closed, so "打开" works
    // again once the device is back, and say so once.
    cmdClosePort_Click();
    // The port number is read here for the message shown below.
    const int port = oComm->PortNo();
    m_messages->Show(tr("串口COM%1已断开（设备被拔出或已关闭），请检查连接后重新打开。").arg(port).toStdString(), MsgIcon::Warning);
}

void frmMain::WireCommands(const ButtonTable& buttons)
{
    // Each table entry is hooked to a checkbox of that name if one exists, otherwise to a push
    // button; a name that matches neither is skipped without notice.
    for (const auto& [name, handler] : buttons) {
        if (auto* check = Control<QCheckBox>(name.c_str()))
            connect(check, &QCheckBox::clicked, this, handler);
        else if (auto* button = Control<QPushButton>(name.c_str()))
            connect(button, &QPushButton::clicked, this, handler);
    }
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    // m_commands is null after Unload, so a focus change during teardown does nothing.
    if (event->type() == QEvent::FocusOut && watched == Control<QComboBox>("bt") && m_commands)
        m_commands->settings.bt_SelectionChanged();
    return QWidget::eventFilter(watched, event);
}

void frmMain::cmdOpenPort_Click()
{
    auto* comboPort = Control<QComboBox>("ComboPort");
    auto* combt = Control<QComboBox>("Combt");
    auto* stopBit = Control<QComboBox>("StopBit");
    auto* parity = Control<QComboBox>("Parity");
    if (comboPort->currentText().isEmpty())
        return;
    // The port number is the list text after "COM": "COM7" gives 7. The rate is the list text read
    // as a number.
    const int port = comboPort->currentText().mid(3).toInt();
    const int rate = combt->currentText().toInt();
    const int result = oComm->OpenComm(port, rate, stopBit->currentIndex(), parity->currentIndex());
    SetButtonState();
    // Both positions are stored whether or not the open succeeded.
    m_services.settings.Write("Config", "ComPort", std::to_string(comboPort->currentIndex()));
    m_services.settings.Write("Config", "Baudrate", std::to_string(combt->currentIndex()));
    // Auto-detection stays off after any open attempt, and close enables it again.
    Control<QPushButton>("Command1")->setEnabled(false);
    // Results 0 and 2 count as open and lock the line settings; any other result is reported as a
    // failure.
    if (result == 0 || result == 2) {
        combt->setEnabled(false);
        stopBit->setEnabled(false);
        parity->setEnabled(false);
    } else {
        // The line settings stay free, so another rate or port can be tried at once.
        const QString why = OpenFailureReason(port, rate, result);
        m_messages->Show((tr("串口打开失败!") + (why.isEmpty() ? QString() : "\n" + why)).toStdString(), MsgIcon::Information);
    }
}

QString frmMain::OpenFailureReason(int port, int rate, int result) const
{
    // The causes are tried in this order: a rate the computer refuses (result 3), a gateway's
    // connection error, line settings the port refused, then the port's own check. An empty result
    // adds no second line.
    if (result == 3)
        return tr("电脑的串口不能使用 %1 波特率。").arg(rate);
    if (m_services.gatewayError) {
        if (const std::string gateway = m_services.gatewayError(port); !gateway.empty())
            return tr("网关连接失败：%1").arg(QString::fromStdString(gateway));
    }
    if (oComm->RefusedConfiguration())
        return tr("串口不接受这些线路设置。");
    if (!m_services.checkPort)
        return {};
    const PortCheck check = m_services.checkPort(port);
    return QString::fromStdString(CurrentLanguage() == Language::English ? PortHintEn(check) : PortHintZh(check));
}

void frmMain::cmdClosePort_Click()
{
    // Closing undoes what an open did: the port list and open button come back through
    // SetButtonState, and the line settings and auto-detection are enabled again.
    oComm->CloseComm();
    SetButtonState();
    Control<QPushButton>("Command1")->setEnabled(true);
    Control<QComboBox>("Combt")->setEnabled(true);
    Control<QComboBox>("StopBit")->setEnabled(true);
    Control<QComboBox>("Parity")->setEnabled(true);
}

// ---- Auto-detection ----------------------------------------------------------------------

void frmMain::Command1_Click()
{
    // A single space blanks these fields while the search runs.
    SetText("CH1", " ");
    SetListIndex("bt", 0);
    SetText("just1", " ");
    SetText("fhGPRSaddr", " ");
    // The probe frame is built once here and handed to the detector, which sends it for each port
    // and rate it tries.
    const Bytes probe = kv31::RequestFrame(kv31::kBroadcastStation, kv31::DetectProbe());
    Control<QPushButton>("Command1")->setEnabled(false);
    HoldPortControls(true);
    // No command is left pending in the cycle while the detector uses the port.
    m_cycle->PendingCommand = kv31::pending::None;
    // The previous search's detector may still be waiting for its queued reset, so it is freed now
    // before a new one is made.
    m_retiredAC.reset();
    oAC = std::make_unique<cAutoComm>(m_services.processEvents);
    ConnectAutoDetector();
    // m_searching is set before the search starts, so oComm_OnLost ignores ports the detector
    // opens and closes.
    m_searching = true;
    oAC->InitComm(*oComm, *Timer1, probe);
    oAC->StartAutoDetect();
}

void frmMain::ConnectAutoDetector()
{
    oAC->StartDetect.Connect([this](std::int32_t port, std::int32_t rate) { oAC_StartDetect(port, rate); });
    oAC->EndDetect.Connect([this](std::int32_t port, std::int32_t rate, bool ok) { oAC_EndDetect(port, rate, ok); });
    oAC->RecvData.Connect([this](Bytes& received, bool& more) { oAC_RecvData(received, more); });
    oAC->AllOK.Connect([this] { oAC_AllOK(); });
}

void frmMain::oAC_StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate)
{
    m_cycle->AppendMonitor(tr("开始检测: COM-%1, 波特率 = %2").arg(CurCommPort).arg(CurBaudrate).toStdString());
}

void frmMain::oAC_EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK)
{
    m_cycle->AppendMonitor(tr("完成检测: COM-%1, 波特率 = %2, %3")
                               .arg(CurCommPort)
                               .arg(CurBaudrate)
                               .arg(isOK ? tr("通讯正常") : tr("通讯超时"))
                               .toStdString());
}

void frmMain::oAC_RecvData(Bytes& outData, bool& isContinue)
{
    m_cycle->AppendMonitor(tr("收到: ").toStdString() + "\r\n    " + GetHEXString(outData));
    // The search stops at the first reply.
    isContinue = false;
    auto* comboPort = Control<QComboBox>("ComboPort");
    // The port and rate that answered are selected in the lists. A port missing from the list
    // leaves the selection as it was, and the rate is matched by its numeric value.
    const int port = comboPort->findText(QString("COM%1").arg(oAC->ComPort()), Qt::MatchExactly);
    if (port >= 0)
        comboPort->setCurrentIndex(port);
    auto* combt = Control<QComboBox>("Combt");
    for (int i = 0; i < combt->count(); ++i) {
        if (combt->itemText(i).toInt() == oAC->Baudrate()) {
            combt->setCurrentIndex(i);
            break;
        }
    }
}

void frmMain::oAC_AllOK()
{
    m_cycle->AppendMonitor(tr("检测完成!").toStdString());
    // The engine is inside its own event: it stops listening now and is freed later.
    m_searching = false;
    // The detector is still inside its own AllOK signal, so it is released and moved aside, and it
    // is destroyed only by the queued call, after the signal returns.
    oAC->Release();
    m_retiredAC = std::move(oAC);
    QMetaObject::invokeMethod(this, [this] { m_retiredAC.reset(); }, Qt::QueuedConnection);
    HoldPortControls(false);
    Control<QPushButton>("Command1")->setEnabled(true);
}

void frmMain::HoldPortControls(bool hold)
{
    if (hold) {
        // The search runs from timer ticks and lets the window process events between them: a
        // click on open, close or a read or write button would take the port from under it.
        m_heldBySearch.clear();
        // Only buttons that are enabled now are recorded, so one already disabled stays disabled
        // after the search.
        for (QPushButton* button : findChildren<QPushButton*>()) {
            if (button->isEnabled() && button->objectName() != "Command23") { // CLR only clears the pane
                button->setEnabled(false);
                m_heldBySearch.push_back(button);
            }
        }
        return;
    }
    for (QPushButton* button : m_heldBySearch)
        button->setEnabled(true);
    m_heldBySearch.clear();
    // The open and close buttons are set again from the real port state, which the search may have
    // changed.
    SetButtonState();
}

void frmMain::SetButtonState()
{
    const bool open = oComm->PortOpen();
    Control<QComboBox>("ComboPort")->setEnabled(!open);
    Control<QPushButton>("cmdOpenPort")->setEnabled(!open);
    Control<QPushButton>("cmdClosePort")->setEnabled(open);
}

std::string frmMain::Text(const std::string& name) const
{
    const QString n = QString::fromStdString(name);
    // Lookup tries a line edit, then a checkbox, then a label; an unknown name gives an empty
    // string.
    if (auto* edit = findChild<QLineEdit*>(n))
        return edit->text().toStdString();
    if (auto* check = findChild<QCheckBox*>(n))
        return check->text().toStdString();
    if (auto* label = findChild<QLabel*>(n))
        return label->text().toStdString();
    return {};
}

void frmMain::SetText(const std::string& name, const std::string& text)
{
    const QString n = QString::fromStdString(name);
    const QString t = TrLogic(QString::fromStdString(text)); // readings such as "错误", captions
    if (auto* edit = findChild<QLineEdit*>(n))
        edit->setText(t);
    else if (auto* check = findChild<QCheckBox*>(n))
        check->setText(t);
    else if (auto* label = findChild<QLabel*>(n))
        label->setText(t);
}

int frmMain::ListIndex(const std::string& name) const
{
    auto* list = findChild<QComboBox*>(QString::fromStdString(name));
    return list ? list->currentIndex() : -1;
}

void frmMain::SetListIndex(const std::string& name, int index)
{
    if (auto* list = findChild<QComboBox*>(QString::fromStdString(name)))
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

bool frmMain::Checked(const std::string& name) const
{
    auto* check = findChild<QCheckBox*>(QString::fromStdString(name));
    // A name with no checkbox reads as unchecked.
    return check && check->isChecked();
}

// ---- Traffic pane: context menu and saving --------------------------------------------------

void frmMain::CreateTrafficActions()
{
    auto* pane = Control<QPlainTextEdit>("txtMonitor");
    auto add = [this](const char* name, const QString& text) {
        // The actions belong to the window and are kept in the order added; TrafficMenu builds the
        // menu in that order.
        auto* action = new QAction(text, this);
        action->setObjectName(name);
        m_trafficActions.push_back(action);
        return action;
    };
    QAction* copy = add("actCopyTraffic", tr("复制"));
    copy->setEnabled(false);
    // Copy is enabled only while the pane has a selection.
    connect(pane, &QPlainTextEdit::copyAvailable, copy, &QAction::setEnabled);
    connect(copy, &QAction::triggered, pane, &QPlainTextEdit::copy);
    connect(add("actSelectAllTraffic", tr("全选")), &QAction::triggered, pane, &QPlainTextEdit::selectAll);
    connect(add("actSaveTraffic", tr("另存为…")), &QAction::triggered, this, [this] { SaveTraffic(); });
    connect(add("actClearTraffic", tr("清除")), &QAction::triggered, this, [this] { m_cycle->ClearMonitor(); });
    QAction* stamps = add("actTrafficTimestamps", tr("时间戳"));
    stamps->setCheckable(true);
    connect(stamps, &QAction::toggled, this, [this](bool on) { m_log->SetTimestamps(on); });
    // Decode: each frame's meaning on the line after its hex, as kv31ctl monitor tells it.
    QAction* decode = add("actTrafficDecode", tr("解码"));
    decode->setCheckable(true);
    const std::optional<std::string> stored = m_services.settings.Read("Window", "Decode");
    // Any stored value other than "true" or "false" gets a warning and leaves decoding off; a
    // missing setting leaves it off without a warning.
    if (stored && *stored != "true" && *stored != "false")
        std::cerr << "warning: setting Window/Decode is neither true nor false; ignored\n";
    decode->setChecked(stored == "true");
    // Decoding is applied before `toggled` is connected, so the start-up state does not write the
    // setting back.
    SetDecoding(decode->isChecked());
    connect(decode, &QAction::toggled, this, [this](bool on) {
        SetDecoding(on);
        m_services.settings.Write("Window", "Decode", on ? "true" : "false");
    });
}

void frmMain::SetDecoding(bool on)
{
    if (!on) {
        // With no Explain function set, the cycle adds no decoded lines.
        m_cycle->Explain = nullptr;
        return;
    }
    // The words of the decoded lines in the window's language; names and values are the
    // module map's, as kv31ctl shows them.
    monitor::Words words;
    words.station = tr("站 %1").toStdString();
    words.read = tr("读取 %1").toStdString();
    words.write = tr("写入 %1").toStdString();
    words.answered = tr("%1 -> %2").toStdString();
    words.ok = tr("成功").toStdString();
    words.echo = tr("回显 %1").toStdString();
    words.exception = tr("异常 %1（%2）").toStdString();
    words.noReply = tr("无应答").toStdString();
    words.broadcast = tr("广播，无需应答").toStdString();
    words.badReply = tr("应答CRC错误：%1").toStdString();
    words.wrongReply = tr("与请求不符的应答：%1").toStdString();
    words.unrequested = tr("无请求的应答：%1").toStdString();
    words.badCrc = tr("CRC错误的帧：%1").toStdString();
    words.noise = tr("噪声，%1 字节：%2").toStdString();
    words.replyTime = tr("%1 毫秒").toStdString();
    words.registers = tr("%1 共 %2 个").toStdString();
    words.readLimit = tr("%1（一次读取可请求 1 至 %2 个）").toStdString();
    words.exceptionName = [](std::uint8_t code) { return ExceptionText(code).toStdString(); };
    words.functionName = [](std::uint8_t function) { return FunctionText(function).toStdString(); };
    // The describer is moved into the lambda, so the cycle's Explain owns its own copy of the
    // words.
    m_cycle->Explain = [describer = monitor::Describer(std::move(words))](const Bytes& request, const Bytes& reply) {
        return describer.FrameLine(request, reply);
    };
}

QString frmMain::ExceptionText(std::uint8_t code)
{
    switch (code) {
    case 0x01: return tr("非法功能");
    case 0x02: return tr("非法数据地址");
    case 0x03: return tr("非法数据值");
    case 0x04: return tr("从站设备故障");
    case 0x06: return tr("从站设备忙");
    case 0x0A: return tr("网关：无通往目标的路径");
    case 0x0B: return tr("网关：目标无应答");
    // Codes not listed here, such as 0x05, get the general word.
    default: return tr("异常");
    }
}

QString frmMain::FunctionText(std::uint8_t function)
{
    switch (function) {
    case 0x01: return tr("读线圈");
    case 0x02: return tr("读离散输入");
    case 0x03: return tr("读保持寄存器");
    case 0x04: return tr("读输入寄存器");
    case 0x05: return tr("写单个线圈");
    case 0x06: return tr("写单个寄存器");
    case 0x0F: return tr("写多个线圈");
    case 0x10: return tr("写多个寄存器");
    // Other function codes are shown as two hex digits after "0x".
    default: return tr("功能码 0x%1").arg(QString::fromStdString(HexDigits(function, 2)));
    }
}

QMenu* frmMain::TrafficMenu()
{
    auto* menu = new QMenu(this);
    for (QAction* action : m_trafficActions) {
        // A separator goes before Save as and before Timestamps, which groups copy and select all,
        // then save and clear, then the two toggles.
        if (action->objectName() == "actSaveTraffic" || action->objectName() == "actTrafficTimestamps")
            menu->addSeparator();
        menu->addAction(action);
    }
    // The caller frees the menu; it is also parented to the window.
    return menu;
}

void frmMain::SaveTraffic()
{
    // Without askSavePath, saving does nothing.
    if (!m_services.askSavePath)
        return;
    // The quoted parts of the pattern are literal text, and the rest is the current date and time,
    // giving a name of the form kv31-traffic-yyyyMMdd-HHmmss.txt.
    const QString suggested = m_services.now().toString(QStringLiteral("'kv31-traffic-'yyyyMMdd-HHmmss'.txt'"));
    const QString path = QString::fromStdString(m_services.askSavePath(suggested.toStdString()));
    if (path.isEmpty())
        return;
    // The pane's text is saved exactly as shown, with any time stamps and decoded lines, encoded
    // as UTF-8.
    const QByteArray bytes = Control<QPlainTextEdit>("txtMonitor")->toPlainText().toUtf8();
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves any existing file as it was; a short write is also treated as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        m_messages->Show(tr("无法保存 %1：%2").arg(path, file.errorString()).toStdString(), MsgIcon::Warning);
}
