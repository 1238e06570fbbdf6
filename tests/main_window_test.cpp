// The main window offscreen: port panel, saved settings, wiring of the command groups, and
// end to end against the module simulator over a pseudo-terminal.
#include "fake_sio.h"
#include "fakes.h"
#include "frmmain.h"
#include "kv31_protocol.h"
#include "language.h"
#include "live_readings.h"
#include "manual_timer.h"
#include "memory_settings.h"
#include "device_sio.h"
#include "qt_timer.h"
#include "pty_pair.h"
#include "sim_harness.h"
#include "wait_for.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

// Builds a main window from recording services: a port library driven by the test, in-memory
// settings, recorded message boxes, timers fired by hand and a clock that moves only when a test
// moves it.
class WindowFixture : public testing::Test {
protected:
    FakeSio fakeSio;
    MemorySettingsStore settings;
    RecordingMessages messages;
    std::vector<ManualTimer*> timers; // timerPCComm, then Timer1
    // The tick count handed to the window; tests add to it before firing a timer to make time
    // pass.
    std::uint32_t now = 0;
    // The three hooks below stay empty unless a test assigns them before calling Open.
    std::function<void()> processEvents;
    std::function<PortCheck(int)> checkPort;
    std::function<std::string(int)> gatewayError;

    // Each call builds a fresh window and records its timers in the order the window creates them,
    // so timers[0] and timers[1] always belong to the latest window.
    std::unique_ptr<frmMain> Open(Sio& sio)
    {
        // Clearing first keeps the indexes valid when a test opens a second window after the first
        // one is destroyed.
        timers.clear();
        MainServices services{sio,      [this] { return now; },
                              [this] {
                                  // The window owns each timer; the fixture keeps only a raw
                                  // pointer, so these pointers are usable only while that window
                                  // lives.
                                  auto t = std::make_unique<ManualTimer>();
                                  timers.push_back(t.get());
                                  return t;
                              },
                              messages, settings, [](int port) { return "/dev/fake" + std::to_string(port); },
                              checkPort, kv31::kDefaultWebAddress, processEvents};
        services.gatewayError = gatewayError;
        return std::make_unique<frmMain>(services);
    }
    std::unique_ptr<frmMain> Open() { return Open(fakeSio); }

    // Looks a control up by object name; a missing one is recorded as a failure, and null is still
    // returned.
    template <typename T>
    static T* C(frmMain& w, const char* name)
    {
        T* control = w.findChild<T*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    static QComboBox* List(frmMain& w, const char* name) { return C<QComboBox>(w, name); }
    static void Click(frmMain& w, const char* name) { C<QPushButton>(w, name)->click(); }
    static QString Pane(frmMain& w) { return C<QPlainTextEdit>(w, "txtMonitor")->toPlainText(); }

    // lineSettings holds only when the rate, stop-bit and parity lists are all enabled.
    struct PanelState {
        bool comboPort, open, close, lineSettings;
        bool operator==(const PanelState&) const = default;
    };
    static PanelState State(frmMain& w)
    {
        return {List(w, "ComboPort")->isEnabled(), C<QPushButton>(w, "cmdOpenPort")->isEnabled(),
                C<QPushButton>(w, "cmdClosePort")->isEnabled(),
                List(w, "Combt")->isEnabled() && List(w, "StopBit")->isEnabled() && List(w, "Parity")->isEnabled()};
    }
};

// With no saved settings, the first port, the first rate (300), one stop bit and no parity are
// selected, and the panel is in its closed state.
TEST_F(WindowFixture, FirstStartListsThePortsAndSelectsTheDefaults)
{
    fakeSio.present = {1, 3};
    auto w = Open();
    QComboBox* ports = List(*w, "ComboPort");
    ASSERT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->itemText(0), "COM1");
    EXPECT_EQ(ports->itemText(1), "COM3");
    EXPECT_EQ(ports->itemData(1, Qt::ToolTipRole).toString(), "/dev/fake3");
    EXPECT_EQ(ports->currentText(), "COM1");
    EXPECT_EQ(List(*w, "Combt")->currentText(), "300");
    EXPECT_EQ(List(*w, "StopBit")->currentText(), "1");
    EXPECT_EQ(List(*w, "Parity")->currentText(), "None");
    EXPECT_EQ(State(*w), (PanelState{true, true, false, true}));
    // The monitor pane starts with a warning line even when no port is open.
    EXPECT_EQ(Pane(*w), "本软件不支持43000波特率\n");
    EXPECT_EQ(C<QLineEdit>(*w, "Slaveaddr")->text(), "0");
    EXPECT_EQ(List(*w, "bt")->currentIndex(), -1);
    EXPECT_TRUE(messages.shown.empty());
    // timerPCComm runs at 50 ms and waits disabled until a request is sent; Timer1 runs at 300 ms.
    EXPECT_EQ(timers.at(0)->Interval(), 50);
    EXPECT_FALSE(timers.at(0)->Enabled());
    EXPECT_EQ(timers.at(1)->Interval(), 300);
}

// The line-setting lists, the PC's and the module's, with their entries in code order.
TEST_F(WindowFixture, LineSettingListsShowTheirEntriesInCodeOrder)
{
    auto w = Open();
    // Each list's entries are given in code order, so the entry at index i is the one whose code
    // is i.
    const std::vector<std::pair<const char*, QStringList>> lists = {{"Parity", {"None", "Odd", "Even"}},
                                                                    {"StopBit", {"1", "2"}},
                                                                    {"usart_PS", {"NONE", "ODD", "EVEN"}},
                                                                    {"usart_stop", {"1.0", "1.5", "2.0"}}};
    for (const auto& [name, entries] : lists) {
        QStringList shown;
        for (int i = 0; i < List(*w, name)->count(); ++i)
            shown << List(*w, name)->itemText(i);
        EXPECT_EQ(shown, entries) << name;
    }
}

// The saved values are list indexes, not port numbers or rates: "1" is the second port entry
// (COM3) and "5" is the sixth rate (9600).
TEST_F(WindowFixture, OpeningSavesPortAndRateWhichTheNextStartRestores)
{
    fakeSio.present = {1, 3};
    {
        auto w = Open();
        List(*w, "ComboPort")->setCurrentIndex(1);
        List(*w, "Combt")->setCurrentIndex(5);
        List(*w, "StopBit")->setCurrentIndex(1);
        List(*w, "Parity")->setCurrentIndex(2);
        Click(*w, "cmdOpenPort");
        EXPECT_TRUE(w->Comm().PortOpen());
        EXPECT_EQ(w->Comm().PortNo(), 3);
        // The test checks the mode and baud code the window passed when it opened the port.
        EXPECT_EQ(fakeSio.lastMode, 31);
        EXPECT_EQ(RateOfBaudCode(fakeSio.lastBaudCode), 9600);
        // While open, the port and line-setting lists are locked and only Close is enabled.
        EXPECT_EQ(State(*w), (PanelState{false, false, true, false}));
        EXPECT_EQ(settings.values["Config/ComPort"], "1");
        EXPECT_EQ(settings.values["Config/Baudrate"], "5");

        Click(*w, "cmdClosePort");
        EXPECT_FALSE(w->Comm().PortOpen());
        EXPECT_EQ(State(*w), (PanelState{true, true, false, true}));
    }
    // The first window is destroyed at the closing brace, so this second window starts from the
    // same store.
    auto again = Open();
    EXPECT_EQ(List(*again, "ComboPort")->currentText(), "COM3");
    EXPECT_EQ(List(*again, "Combt")->currentText(), "9600");
}

// A refused open shows one message box and leaves the panel unlocked; the rate index ("9", for
// 56000) is saved even though the open failed.
TEST_F(WindowFixture, AFailedOpenSaysSoAndLeavesTheLineSettingsFree)
{
    fakeSio.present = {1};
    auto w = Open();
    List(*w, "Combt")->setCurrentText("56000");
    // SIO_BADPARM on the line-setting call makes the port refuse the rate, while the port itself
    // is present.
    fakeSio.fail["sio_ioctl"] = SIO_BADPARM; // a port whose driver does not take the rate
    Click(*w, "cmdOpenPort");
    EXPECT_FALSE(w->Comm().PortOpen());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text.rfind("串口打开失败!\n", 0), 0u) << messages.shown[0].text;
    EXPECT_EQ(State(*w), (PanelState{true, true, false, true}));
    EXPECT_EQ(settings.values["Config/Baudrate"], "9");
    // Another rate works at once.
    fakeSio.fail.clear();
    List(*w, "Combt")->setCurrentText("9600");
    Click(*w, "cmdOpenPort");
    EXPECT_TRUE(w->Comm().PortOpen());
}

// Every rate of the list opens the port at that rate, 43000 and 56000 (set by their number)
// among them.
TEST_F(WindowFixture, EveryRateOfTheListOpensThePort)
{
    // The port is opened and closed once per rate, and each open must reach the port library at
    // exactly that rate.
    fakeSio.present = {1};
    auto w = Open();
    QComboBox* rates = List(*w, "Combt");
    for (int i = 0; i < rates->count(); ++i) {
        rates->setCurrentIndex(i);
        Click(*w, "cmdOpenPort");
        ASSERT_TRUE(w->Comm().PortOpen()) << rates->itemText(i).toStdString();
        EXPECT_EQ(RateOfBaudCode(fakeSio.lastBaudCode), rates->itemText(i).toInt());
        Click(*w, "cmdClosePort");
    }
    EXPECT_TRUE(messages.shown.empty());
    // The list must also include every rate the module can be set to.
    for (int rate : kv31::SettableRates(kv31::kModuleBaudRates))
        EXPECT_NE(rates->findText(QString::number(rate)), -1) << "every rate of the module: " << rate;
}

// Why a port did not open, on the message's second line.
struct OpenFailure {
    // Used as the generated test name.
    const char* name;
    // The rate text chosen in the Combt list.
    const char* rate;
    const char* failing;    // the port library routine that fails, if any
    PortState state;        // what the check of the port finds
    const char* gateway;    // the gateway's reason, if the port is one
    const char* secondLine;
};

// Runs each row against a new window with its own port check and gateway reason.
class OpenFailures : public WindowFixture, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, SayWhyOnASecondLine)
{
    const OpenFailure& c = GetParam();
    fakeSio.present = {1};
    // The row's state becomes the port check's verdict, with the device path the window would name
    // and "dialout" as the owning group.
    checkPort = [&](int port) { return PortCheck{c.state, "/dev/fake" + std::to_string(port), "dialout"}; };
    gatewayError = [&](int) { return std::string(c.gateway); };
    auto w = Open();
    // The port was listed at start; now it does not open, or refuses its settings.
    if (std::string(c.failing) == "sio_open")
        fakeSio.present.clear();
    else if (*c.failing)
        fakeSio.fail[c.failing] = SIO_BADPARM;
    // The rate is chosen by its text, so "43000" exercises a rate the window warns about at start.
    List(*w, "Combt")->setCurrentText(c.rate);
    Click(*w, "cmdOpenPort");
    EXPECT_FALSE(w->Comm().PortOpen());
    ASSERT_EQ(messages.shown.size(), 1u);
    // The whole message is compared: the fixed first line, then the reason for that row.
    EXPECT_EQ(messages.shown[0].text, std::string("串口打开失败!\n") + c.secondLine);
}

// A line-setting failure gives the same reason whatever the port check says, and a non-empty
// gateway reason wins over a Missing verdict. Only sio_open failures, made by emptying the list of
// present ports, reach the port check.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    testing::Values(OpenFailure{"ARateThePortRefuses", "43000", "sio_ioctl", PortState::Busy, "", "串口不接受这些线路设置。"},
                    OpenFailure{"SettingsRefused", "9600", "sio_ioctl", PortState::Busy, "", "串口不接受这些线路设置。"},
                    OpenFailure{"Busy", "9600", "sio_open", PortState::Busy, "", "/dev/fake1 已被其他程序占用。"},
                    OpenFailure{"Missing", "9600", "sio_open", PortState::Missing, "", "/dev/fake1 不存在。"},
                    OpenFailure{"NoPermission", "9600", "sio_open", PortState::NoPermission, "",
                                "没有权限打开 /dev/fake1：请把当前用户加入 dialout 组（sudo usermod -aG dialout $USER），然后注销并重新登录。"},
                    OpenFailure{"GatewayDown", "9600", "sio_open", PortState::Missing, "tcp://127.0.0.1:1502: connection refused",
                                "网关连接失败：tcp://127.0.0.1:1502: connection refused"}),
    [](const auto& row) { return std::string(row.param.name); });

// COM12 must open port 12, not port 1.
TEST_F(WindowFixture, TwoDigitPortNumbersOpenTheirPort)
{
    fakeSio.present = {12};
    auto w = Open();
    EXPECT_EQ(List(*w, "ComboPort")->currentText(), "COM12");
    Click(*w, "cmdOpenPort");
    EXPECT_TRUE(fakeSio.open.count(12));
}

// With no ports present, the start shows one information box; Open then does nothing and saves
// nothing.
TEST_F(WindowFixture, NoPortsWarnsAndOpenDoesNothing)
{
    auto w = Open();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "未发现串口!");
    EXPECT_EQ(messages.shown[0].icon, MsgIcon::Information);
    EXPECT_EQ(messages.shown[0].caption, "警告");
    EXPECT_EQ(List(*w, "ComboPort")->count(), 0);
    Click(*w, "cmdOpenPort");
    EXPECT_FALSE(settings.values.count("Config/ComPort"));
    EXPECT_EQ(State(*w), (PanelState{true, true, false, true}));
}

// portIndex and baudIndex are the list indexes expected after restoring comPort and baudrate.
struct SavedCase {
    const char* name;
    const char* comPort;
    const char* baudrate;
    int portIndex, baudIndex;
};

class SavedSettingsTest : public WindowFixture, public testing::WithParamInterface<SavedCase> {};

// Two ports and twelve rates are listed, so valid indexes are 0–1 and 0–11.
TEST_P(SavedSettingsTest, StoredValuesOutsideTheirListsAreHandled)
{
    fakeSio.present = {1, 3};
    settings.values["Config/ComPort"] = GetParam().comPort;
    settings.values["Config/Baudrate"] = GetParam().baudrate;
    auto w = Open();
    EXPECT_EQ(List(*w, "ComboPort")->currentIndex(), GetParam().portIndex);
    EXPECT_EQ(List(*w, "Combt")->currentIndex(), GetParam().baudIndex);
}

// The two lists treat bad values differently: a port index out of range or negative leaves no port
// selected (-1), while the rate list falls back to its first entry. Text that is not a whole
// number ("x", "1.5") gives index 0 for both.
INSTANTIATE_TEST_SUITE_P(Values, SavedSettingsTest,
                         testing::Values(SavedCase{"LastEntries", "1", "11", 1, 11}, SavedCase{"BeyondTheLists", "2", "12", -1, 0},
                                         SavedCase{"Negative", "-1", "-1", -1, 0}, SavedCase{"NotWholeNumbers", "x", "1.5", 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// The module's rate list (bt) has 9600 at index 8.
TEST_F(WindowFixture, ChoosingIndexEightSelects9600)
{
    auto w = Open();
    List(*w, "bt")->setCurrentIndex(8);
    EXPECT_EQ(List(*w, "bt")->currentText(), "9600");
}

// Sending is checked against the port only when a request goes out, so an unopened port still
// leaves that button's pending code (9) set.
TEST_F(WindowFixture, ButtonsAreWiredToTheirGroups)
{
    fakeSio.present = {1};
    auto w = Open();
    Click(*w, "Command20");
    EXPECT_EQ(messages.Last(), "串口未打开!") << "the port is checked only when sending";
    EXPECT_EQ(w->Cycle().PendingCommand, 9);
    Click(*w, "cmdOpenPort");
    C<QLineEdit>(*w, "Slaveaddr")->setText("1");
    Click(*w, "Command20");
    ASSERT_EQ(fakeSio.written.size(), 1u);
    // The read request for station 1 goes out with its CRC bytes E4 0C, and the pane logs the same
    // bytes under the send line.
    EXPECT_EQ(GetHEXString(fakeSio.written[0]), "01 03 00 1E 00 01 E4 0C");
    EXPECT_EQ(Pane(*w), "本软件不支持43000波特率\n发送: \n01 03 00 1E 00 01 E4 0C\n");
    // Command23 empties the pane to a single space.
    Click(*w, "Command23");
    EXPECT_EQ(Pane(*w), " ");
    // Each click of AD_OR_MA switches its caption between the two texts.
    C<QCheckBox>(*w, "AD_OR_MA")->click();
    EXPECT_EQ(C<QCheckBox>(*w, "AD_OR_MA")->text(), "电压电流值");
    C<QCheckBox>(*w, "AD_OR_MA")->click();
    EXPECT_EQ(C<QCheckBox>(*w, "AD_OR_MA")->text(), "AD值");
}

// The restart key is read from settings as hexadecimal text; both requests go to station 0 as
// single-register writes.
TEST_F(WindowFixture, RestartAndResetKeysComeFromTheSettings)
{
    fakeSio.present = {1};
    settings.values["Module/RestartKey"] = "0x1234";
    settings.values["Module/ResetKey"] = "0120532"; // no key: octal is not read, the default stands
    auto w = Open();
    Click(*w, "cmdOpenPort");
    Click(*w, "Command59");
    Click(*w, "Command22");
    ASSERT_EQ(fakeSio.written.size(), 2u);
    // substr(0, 17) keeps six bytes as "xx " groups without the trailing space, leaving out the
    // CRC; 0x1234 from the setting lands as bytes 12 34.
    EXPECT_EQ(GetHEXString(fakeSio.written[0]).substr(0, 17), "00 06 00 25 12 34");
    EXPECT_EQ(GetHEXString(fakeSio.written[1]).substr(0, 17), "00 06 01 09 A5 5A") << "the default reset key";
}

// Only /dev/ttyUSB0 exists, and it is neither readable nor writable by the user, so the no-port
// warning adds a line naming the device and its group.
TEST_F(WindowFixture, NoPortForLackOfPermissionSaysWhichDeviceAndHowToFixIt)
{
    // /dev/ttyUSB0 exists but belongs to dialout; the others are missing.
    FileAccess fs;
    fs.exists = [](const std::string& d) { return d == "/dev/ttyUSB0"; };
    fs.canReadWrite = [](const std::string&) { return false; };
    fs.group = [](const std::string&) { return std::string("dialout"); };
    // The check classifies the device that the default port map gives for each port number, using
    // the file checks above.
    checkPort = [fs](int port) { return ClassifyOpenFailure(PortMap::DefaultDevice(port), fs); };
    auto w = Open();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text,
              "未发现串口!\n没有权限打开 /dev/ttyUSB0：请把当前用户加入 dialout 组（sudo usermod -aG dialout $USER），然后注销并重新登录。");
    EXPECT_EQ(messages.shown[0].caption, "警告");
}

// A device that exists and can be opened but is not a serial port gets its own second line.
TEST_F(WindowFixture, NoPortBecauseThePathIsNoSerialPortSaysSo)
{
    FileAccess fs;
    fs.exists = [](const std::string& d) { return d == "/dev/ttyUSB0"; };
    fs.canReadWrite = [](const std::string&) { return true; };
    fs.group = [](const std::string&) { return std::string("dialout"); };
    fs.isSerial = [](const std::string&) { return std::optional<bool>(false); };
    checkPort = [fs](int port) { return ClassifyOpenFailure(PortMap::DefaultDevice(port), fs); };
    auto w = Open();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "未发现串口!\n/dev/ttyUSB0 不是串口。");
}

// A device that exists and can be read and written adds no second line, so the warning stays one
// line.
TEST_F(WindowFixture, ABusyPortIsNoPermissionProblem)
{
    FileAccess fs;
    fs.exists = [](const std::string& d) { return d == "/dev/ttyUSB0"; };
    fs.canReadWrite = [](const std::string&) { return true; };
    fs.group = [](const std::string&) { return std::string("dialout"); };
    checkPort = [fs](int port) { return ClassifyOpenFailure(PortMap::DefaultDevice(port), fs); };
    auto w = Open();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "未发现串口!");
}

// The tooltip is the device path, followed on a new line by the name of any link in the by-id
// directory that points at it; a device with no link, or a missing directory, gives just the path.
TEST(PortTooltip, ShowsTheDeviceAndItsStableName)
{
    namespace fs = std::filesystem;
    // The process id keeps the directory of one run apart from that of another run at the same
    // time.
    const fs::path dir = fs::temp_directory_path() / ("kv31-byid-" + std::to_string(::getpid()));
    fs::create_directories(dir / "by-id");
    std::ofstream(dir / "ttyUSB0").put('x');
    std::ofstream(dir / "ttyUSB1").put('x');
    fs::create_symlink(dir / "ttyUSB0", dir / "by-id" / "usb-Maker_Adapter_A1B2C3-if00-port0");
    EXPECT_EQ(PortTooltip((dir / "ttyUSB0").string(), (dir / "by-id").string()),
              (dir / "ttyUSB0").string() + "\nusb-Maker_Adapter_A1B2C3-if00-port0");
    EXPECT_EQ(PortTooltip((dir / "ttyUSB1").string(), (dir / "by-id").string()), (dir / "ttyUSB1").string());
    EXPECT_EQ(PortTooltip("/dev/kv31-none", "/nonexistent/by-id"), "/dev/kv31-none");
    fs::remove_all(dir);
}

TEST_F(WindowFixture, TheWindowCarriesTheInstalledIcon)
{
    fakeSio.present = {1};
    auto w = Open();
    const QIcon icon = w->windowIcon();
    EXPECT_FALSE(icon.isNull());
    // The icon must give a pixmap of each requested size, 16, 32 and 256 pixels wide.
    for (int size : {16, 32, 256})
        EXPECT_EQ(icon.pixmap(size, size).width(), size) << size;
    EXPECT_FALSE(QImage(":/icons/48/kv31tool.png").isNull());
}

// A real pseudo-terminal stands behind COM1, so closing its far end makes the port fail while it
// is open.
TEST_F(WindowFixture, ALostPortIsReportedOnceAndThePanelShowsItClosed)
{
    PtyPair pty;
    DeviceSio sio{PortMap::Only({{1, pty.Path()}})};
    auto w = Open(sio);
    Click(*w, "cmdOpenPort");
    ASSERT_TRUE(w->Comm().PortOpen());
    messages.shown.clear();
    pty.CloseFarEnd();
    // Each round moves the clock by 50 ms and fires the poll timer, at most 20 times, until the
    // window notices the loss.
    for (int i = 0; i < 20 && w->Comm().PortOpen(); ++i) {
        now += 50;
        timers[0]->FireIfEnabled();
    }
    // Five more fires after the loss must add no second message.
    for (int i = 0; i < 5; ++i)
        timers[0]->FireIfEnabled();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_NE(messages.shown[0].text.find("COM1"), std::string::npos) << messages.shown[0].text;
    EXPECT_EQ(State(*w), (PanelState{true, true, false, true}));
    const QString before = Pane(*w);
    // After the loss a send is refused as on an unopened port, and the pane gains nothing.
    Click(*w, "Command20");
    EXPECT_EQ(messages.Last(), "串口未打开!");
    EXPECT_EQ(Pane(*w), before) << "nothing is logged as sent";
}

// ---- End to end: the tool and the simulated module over a pseudo-terminal ----------------

class EndToEnd : public WindowFixture {
protected:
    // Input channel 3 reads the error mark.
    SimHarness sim{ModuleConfig{}, Knobs{}, [](Module& m) { m.ForceChannelError(2, true); }};
    // COM1 leads to the simulated module's end of the link.
    DeviceSio sio{PortMap::Only({{1, sim.Link()}})};
    // Members are initialized in declaration order, so the simulator and the port exist before the
    // window is built from them.
    std::unique_ptr<frmMain> w = Open(sio);

    void SetUp() override
    {
        Click(*w, "cmdOpenPort"); // COM1 at 300 baud from a fresh store: select 9600 first
        Click(*w, "cmdClosePort");
        List(*w, "Combt")->setCurrentText("9600");
        Click(*w, "cmdOpenPort");
        ASSERT_TRUE(w->Comm().PortOpen());
        C<QLineEdit>(*w, "Slaveaddr")->setText("1");
        // Messages from opening are cleared so each test sees only its own.
        messages.shown.clear();
    }

    // Lets the window take what the port brings, as it comes, until `length` reply bytes are
    // in; then lets the line fall silent and the reply timer run out.
    void Await(int length)
    {
        // Feeds the poll timer while fewer than length bytes are in, input arrives within the
        // watchdog and the timer is still enabled; FireIfEnabled returning false ends the loop.
        while (w->Comm().DataLen() < length && sio.sio_waitinput(1, kWatchdogMs) > 0 && timers[0]->FireIfEnabled()) {
        }
        // Moving the clock 150 ms, then firing both timers, lets the window treat the reply as
        // complete and finish its handling.
        now += 150;
        timers[0]->FireIfEnabled();
        timers[1]->FireIfEnabled();
    }
    void Press(const char* button, int replyLength)
    {
        Click(*w, button);
        Await(replyLength);
    }
};

// The same run with the window in English: texts change, request and reply bytes do not.
struct InEnglish {
    // Set while the object exists, so the window is built with English texts.
    UiLanguage english{Language::English};
};
// Base classes are initialized in declaration order, so the language is set before EndToEnd builds
// its window.
class EnglishEndToEnd : public InEnglish, public EndToEnd {};

TEST_F(EnglishEndToEnd, TheModuleAnswersAndTheWindowSpeaksEnglishOverTheSameBytes)
{
    // A one-register read reply is 7 bytes: address, function, count, two data bytes and two CRC
    // bytes; 0x3A7C = 14972.
    Press("Command58", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "random_ID")->text(), "14972");
    EXPECT_TRUE(Pane(*w).endsWith("Sent: \n01 03 00 21 00 01 D4 00\nReceived: \n01 03 02 3A 7C AB 05\n")) << Pane(*w).toStdString();
    // Eight registers make a 21-byte reply: 3 header bytes, 16 data bytes and 2 CRC bytes.
    Press("Command12", 21);
    EXPECT_EQ(C<QLineEdit>(*w, "CH3")->text(), "Error");
    // A single-register write is echoed back as 8 bytes.
    Press("Command59", 8);
    // 1.5 s of simulator time keeps the reset within two seconds of the restart.
    sim.clockMs += 1500;
    Press("Command22", 8);
    ASSERT_EQ(messages.shown.size(), 1u) << messages.Last();
    EXPECT_EQ(messages.shown[0].text, "Reset done");
    EXPECT_EQ(messages.shown[0].caption, "KV31-P Test Tool");
}

TEST_F(EndToEnd, ARequestAndItsReplyAreLogged)
{
    Press("Command58", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "random_ID")->text(), "14972");
    EXPECT_TRUE(Pane(*w).endsWith("发送: \n01 03 00 21 00 01 D4 00\n接收: \n01 03 02 3A 7C AB 05\n")) << Pane(*w).toStdString();
}

TEST_F(EndToEnd, OutputValueInVoltsAndCalibrationRoundTrip)
{
    // The second output channel is chosen, and the checkbox switches the value to volts before 5
    // is written and read back.
    List(*w, "DACch")->setCurrentIndex(1);
    C<QCheckBox>(*w, "AD_OR_MA")->click();
    C<QLineEdit>(*w, "DAC1")->setText("5");
    Press("Command13", 8);
    Press("Command14", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "DAC1")->text(), "5.0000");

    // The calibration field takes -5 and reads it back as "-5".
    C<QLineEdit>(*w, "just1")->setText("-5");
    Press("Command3", 8);
    Press("Command2", 7);
    EXPECT_EQ(C<QLineEdit>(*w, "just1")->text(), "-5");
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();
}

// A reset 1.5 s after the restart succeeds; the next reset comes 4 s after the restart.
TEST_F(EndToEnd, ResetWithinTwoSecondsOfARestartSucceedsAndNotAfter)
{
    Press("Command59", 8);
    sim.clockMs += 1500;
    Press("Command22", 8);
    EXPECT_EQ(messages.Last(), "复位成功");
    messages.shown.clear();
    sim.clockMs += 2500;
    // The late reset gets a 5-byte exception reply (function 0x86, code 03), which is logged but
    // raises no message box.
    Press("Command22", 5);
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();
    EXPECT_TRUE(Pane(*w).endsWith("接收: \n01 86 03 02 61\n")) << Pane(*w).toStdString();
}

TEST_F(EndToEnd, HiddenOutputLimitsWriteAndReadBack)
{
    List(*w, "DACch")->setCurrentIndex(1);
    C<QLineEdit>(*w, "ADCOUT1_H")->setText("-12.5");
    Press("Command16", 8);
    Press("Command17", 7);
    // The limit keeps whole units only, so -12.5 reads back as -12, as in the request case
    // UpperLosesItsTenths.
    EXPECT_EQ(C<QLineEdit>(*w, "ADCOUT1_H")->text(), "-12");
    List(*w, "DACOUT_Type1")->setCurrentIndex(4);
    Press("Command18", 8);
    Press("Command19", 7);
    EXPECT_EQ(List(*w, "DACOUT_Type1")->currentText(), "CH4");
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();
}

// A type written to all channels is read back from channel 7 (index 6) after its list is cleared,
// so the list is filled only by the reply.
TEST_F(EndToEnd, HiddenInputConfigurationWritesAllChannelsAndReadsOne)
{
    List(*w, "Analog_type1")->setCurrentIndex(2); // 0~10V
    Press("Command24", 8);
    List(*w, "CHx")->setCurrentIndex(6);
    List(*w, "Analog_type1")->setCurrentIndex(-1);
    Press("Command40", 7);
    EXPECT_EQ(List(*w, "Analog_type1")->currentText(), "0~10V");
    List(*w, "CV_EN")->setCurrentIndex(1);
    // The rate written here shares its register with the sensor enable, so the enable read that
    // follows reads it.
    Press("Command42", 8);
    List(*w, "Sensor_EN")->setCurrentIndex(0);
    Press("Command44", 7);
    EXPECT_EQ(List(*w, "Sensor_EN")->currentText(), "开启") << "the rate register read as the enable";
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();
}

// The simulator was told to fail input channel 3 (index 2), so only CH3 shows the error text.
TEST_F(EndToEnd, HiddenReadingsFillEightFieldsWithOneErrorAndConvertARawValue)
{
    Press("Command12", 21);
    for (int n = 1; n <= 8; ++n) {
        const QString text = C<QLineEdit>(*w, ("CH" + std::to_string(n)).c_str())->text();
        if (n == 3)
            EXPECT_EQ(text, "错误");
        else
            EXPECT_TRUE(text.toDouble() > 10) << n << ": " << text.toStdString();
    }
    List(*w, "CHx")->setCurrentIndex(0);
    List(*w, "Analog_type1")->setCurrentIndex(1); // 1~5V
    Press("Command46", 7);
    const int u = C<QLineEdit>(*w, "CH_data16BitX2")->text().toInt();
    EXPECT_GT(u, 0);
    // MAV must equal the protocol-2, type-1 conversion of the raw number shown in CH_data16BitX2.
    EXPECT_EQ(C<QLabel>(*w, "MAV")->text().toStdString(), *MavText(RawProtocol::Two, 1, static_cast<unsigned>(u)));
}

TEST_F(WindowFixture, HiddenPanelsExistButNothingShowsThem)
{
    fakeSio.present = {1};
    auto w = Open();
    w->show();
    // Each of these must be hidden by an explicit call, not merely by having a hidden parent.
    for (const char* name : {"Command1", "Command16", "DACOUT_Type1", "Frame3", "Frame4", "Frame6", "Frame8", "Frame9", "Frame10",
                             "Frame12", "Frame13", "Frame14", "Frame16", "Frame17", "Frame19", "MAV"}) {
        QWidget* control = C<QWidget>(*w, name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->isVisible()) << name;
        EXPECT_TRUE(control->isHidden()) << name << " is hidden explicitly";
    }
    // Frame4 is also placed past the window's right edge.
    EXPECT_GE(C<QWidget>(*w, "Frame4")->x(), w->width()) << "beyond the right edge";
    // Frame2 stays on screen, which shows the window itself is shown.
    EXPECT_TRUE(C<QWidget>(*w, "Frame2")->isVisible());
    // CV_EN starts with no entry selected and shows its prompt text.
    EXPECT_EQ(C<QComboBox>(*w, "CV_EN")->currentText(), "请选择");
    EXPECT_EQ(C<QComboBox>(*w, "CV_EN")->currentIndex(), -1);
}

// ---- Auto-detection with real timers over pseudo-terminals -------------------------------

TEST_F(WindowFixture, WhileASearchRunsNothingElseCanTakeThePort)
{
    // With a search running, the port buttons are disabled, and clicking them anyway must not
    // start a read.
    fakeSio.present = {1};
    auto w = Open();
    C<QLineEdit>(*w, "Slaveaddr")->setText("1");
    Click(*w, "Command1");
    // Between the search's ticks the window handles clicks: none may open, close or use the port.
    for (const char* button : {"cmdOpenPort", "Command58", "Command7", "Command22"}) {
        EXPECT_FALSE(C<QPushButton>(*w, button)->isEnabled()) << button;
        Click(*w, button);
    }
    // No read was queued, because a read would need the timer the search uses.
    EXPECT_EQ(w->Cycle().PendingCommand, -1) << "a read would have taken the timer the search borrowed";
    EXPECT_TRUE(C<QPushButton>(*w, "Command23")->isEnabled()) << "clearing the pane does not touch the port";
    ManualTimer& poll = *timers[0];
    ManualTimer& timer1 = *timers[1];
    // The manual clock and both timers are advanced until the pane reports the search done, up to
    // 100000 rounds.
    for (int i = 0; i < 100000 && !Pane(*w).endsWith("检测完成!\n"); ++i) {
        now += 50;
        poll.FireIfEnabled();
        timer1.FireIfEnabled();
    }
    ASSERT_TRUE(Pane(*w).endsWith("检测完成!\n"));
    for (const char* button : {"cmdOpenPort", "Command58", "Command7", "Command22", "Command1"})
        EXPECT_TRUE(C<QPushButton>(*w, button)->isEnabled()) << button << " is enabled again at the end";
    // The search closes the port it borrowed, so only Open is enabled.
    EXPECT_FALSE(C<QPushButton>(*w, "cmdClosePort")->isEnabled()) << "the port is closed after the search";
}

// Starting the search blanks the fields, resets the module's rate list to its first entry and
// sends nothing until Timer1 fires.
TEST_F(WindowFixture, AutoFindResetsTheFieldsLendsThePortAndSendsTheProbe)
{
    fakeSio.present = {1};
    auto w = Open();
    C<QLineEdit>(*w, "fhGPRSaddr")->setText("5");
    C<QLineEdit>(*w, "just1")->setText("7");
    C<QLineEdit>(*w, "CH1")->setText("23.5");
    List(*w, "bt")->setCurrentIndex(5);
    Click(*w, "Command1");
    EXPECT_EQ(w->Cycle().PendingCommand, -1);
    EXPECT_FALSE(C<QPushButton>(*w, "Command1")->isEnabled());
    for (const char* field : {"fhGPRSaddr", "just1", "CH1"})
        EXPECT_EQ(C<QLineEdit>(*w, field)->text(), " ") << field;
    EXPECT_EQ(List(*w, "bt")->currentIndex(), 0);
    ManualTimer& timer1 = *timers[1];
    EXPECT_EQ(timer1.Interval(), 300);
    // The first Timer1 fire sends the probe to station 0, a read of five registers from register 0
    // with its CRC.
    ASSERT_TRUE(timer1.FireIfEnabled());
    ASSERT_EQ(fakeSio.written.size(), 1u);
    EXPECT_EQ(GetHEXString(fakeSio.written[0]), "00 03 00 00 00 05 84 18");
    EXPECT_EQ(fakeSio.written[0], kv31::RequestFrame(0, kv31::DetectProbe()));
    EXPECT_TRUE(Pane(*w).endsWith("开始检测: COM-1, 波特率 = 300\n"));
    // The window's own reply handling leaves the lent timer to the engine.
    EXPECT_TRUE(timer1.Enabled());
    // After sending, the timer runs at 1200 ms instead of 300 ms.
    EXPECT_EQ(timer1.Interval(), 1200);
}

TEST_F(WindowFixture, TheHiddenAutoFindLogsEveryTryAndSelectsTheModulesPortAndRate)
{
    // COM1 is missing and COM2 has the module at 1200, the third rate tried, which keeps this
    // real-time run short (the engine's own tests walk every port and rate by hand).
    ModuleConfig at1200;
    // Baud code 2 puts the module at 1200, the third rate of the search.
    at1200.baudCode = 2;
    SimHarness module(at1200);
    DeviceSio sio{PortMap::Only({{1, "/nonexistent/kv31-port"}, {2, module.Link()}})};
    // Real time, real Qt timers and real event processing; the empty port-naming and port-check
    // hooks are left to the window's own handling.
    MainServices services{sio,      SystemTickCount, [] { return std::make_unique<QtTimer>(); },
                          messages, settings,        {}, {}, kv31::kDefaultWebAddress, [] { QCoreApplication::processEvents(); }};
    frmMain w(services);
    // COM1's device path does not exist, so only COM2 is listed, and the search still tries COM1.
    ASSERT_EQ(List(w, "ComboPort")->count(), 1);
    List(w, "ComboPort")->setCurrentIndex(0);
    List(w, "Combt")->setCurrentIndex(0);

    C<QPushButton>(w, "Command1")->click();
    EXPECT_FALSE(C<QPushButton>(w, "Command1")->isEnabled());
    EXPECT_EQ(w.Cycle().PendingCommand, -1);
    EXPECT_EQ(C<QLineEdit>(w, "fhGPRSaddr")->text(), " ");
    EXPECT_EQ(List(w, "bt")->currentIndex(), 0);
    // The wait is bounded by the watchdog; the log assertion below reports a timeout.
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!Pane(w).endsWith("检测完成!\n") && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    const QString log = Pane(w);
    ASSERT_TRUE(log.endsWith("检测完成!\n")) << log.toStdString();
    // COM1 times out at 300 before COM2 is tried from 300 upward, and each try is logged as a
    // start line and a finish line.
    EXPECT_TRUE(log.contains("开始检测: COM-1, 波特率 = 300\n完成检测: COM-1, 波特率 = 300, 通讯超时\n开始检测: COM-2, 波特率 = 300\n"));
    EXPECT_TRUE(log.contains("开始检测: COM-2, 波特率 = 600\n完成检测: COM-2, 波特率 = 600, 通讯超时\n"));
    EXPECT_TRUE(log.contains("开始检测: COM-2, 波特率 = 1200\n收到: \n    00 03 0A "));
    EXPECT_TRUE(log.contains("完成检测: COM-2, 波特率 = 1200, 通讯正常\n检测完成!\n"));
    EXPECT_FALSE(log.contains("波特率 = 2400")) << "the search ends at the first module";
    EXPECT_EQ(List(w, "ComboPort")->currentText(), "COM2");
    EXPECT_EQ(List(w, "Combt")->currentText(), "1200");
    EXPECT_TRUE(C<QPushButton>(w, "Command1")->isEnabled());
    // The search leaves the port closed but selects the port and rate it found.
    EXPECT_FALSE(w.Comm().PortOpen());
    EXPECT_TRUE(messages.shown.empty()) << messages.Last();

    // The found port and rate open and the module answers a read.
    Click(w, "cmdOpenPort");
    ASSERT_TRUE(w.Comm().PortOpen());
    C<QLineEdit>(w, "Slaveaddr")->setText("1");
    // The same read as in the manual end-to-end tests must give 14972 with real timers.
    Click(w, "Command58");
    const auto replyBy = std::chrono::steady_clock::now() + kWatchdog;
    while (C<QLineEdit>(w, "random_ID")->text() != "14972" && std::chrono::steady_clock::now() < replyBy)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(C<QLineEdit>(w, "random_ID")->text(), "14972");
}

TEST_F(EndToEnd, BaudRateReadSelectsTheModulesRate)
{
    // Reading the module's rate selects 9600 in its list, the rate set up in SetUp.
    Press("Command7", 7);
    EXPECT_EQ(List(*w, "bt")->currentText(), "9600");
}

} // namespace
