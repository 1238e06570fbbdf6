// The traffic pane kept: time stamps, the log file (written, unwritable, failing on the way)
// and the pane's context menu through the window's dialog and message seams.
#include "codec.h"
#include "frame_bytes.h"
#include "language.h"
#include "qt_messages.h"
#include "traffic_log.h"
#include "window_services.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <set>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// A fixed clock makes every stamp predictable: the pane shows only the time with milliseconds,
// while the file also carries the date.
const QDateTime kNoon{QDate(2024, 5, 6), QTime(12, 34, 56, 789)};

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // An unreadable file yields a marker rather than an empty array, so a missing file cannot pass
    // a comparison against empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Stamps go in front of each line, including the one after \r\n, but only while they are switched
// on; toggling them affects only the entries written afterwards.
TEST(TrafficLog, TimestampsPrefixEntriesOnlyWhileOn)
{
    TrafficLog log([] { return kNoon; });
    EXPECT_EQ(log.Entry("发送: \r\n01 03"), "发送: \r\n01 03");
    log.SetTimestamps(true);
    EXPECT_EQ(log.Entry("发送: \r\n01 03"), "12:34:56.789 发送: \r\n12:34:56.789 01 03");
    log.SetTimestamps(false);
    EXPECT_EQ(log.Entry("接收: "), "接收: ");
}

// Every line of an entry carries its time, in the pane (while time stamps are on) and in the
// file: a hex line found by grep, or a file sorted by time, still says when it was logged.
struct StampCase {
    const char* name;
    std::string entry;
    std::string pane; // with time stamps on
    std::string file;
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const StampCase& c, std::ostream* os)
{
    *os << c.name;
}
class EveryLineStamped : public testing::TestWithParam<StampCase> {};

TEST_P(EveryLineStamped, InThePaneAndInTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("traffic.log");
    TrafficLog log([] { return kNoon; });
    // An empty string from OpenFile means the file opened; any other text is the warning line.
    ASSERT_EQ(log.OpenFile(path), "");
    log.SetTimestamps(true);
    EXPECT_EQ(log.Entry(GetParam().entry), GetParam().pane);
    EXPECT_EQ(ReadAll(path).toStdString(), GetParam().file);
}

// In the file, \r\n and a lone \n both become line ends and each line ends with \n; leading spaces
// after the stamp are kept, as IndentedHex shows.
INSTANTIATE_TEST_SUITE_P(
    Entries, EveryLineStamped,
    testing::Values(StampCase{"OneLine", "检测完成!", "12:34:56.789 检测完成!", "2024-05-06 12:34:56.789 检测完成!\n"},
                    StampCase{"LabelAndHex", "发送: \r\n01 03 00 21 00 01 D4 00",
                              "12:34:56.789 发送: \r\n12:34:56.789 01 03 00 21 00 01 D4 00",
                              "2024-05-06 12:34:56.789 发送: \n2024-05-06 12:34:56.789 01 03 00 21 00 01 D4 00\n"},
                    StampCase{"IndentedHex", "收到: \r\n    00 03 0A 00", "12:34:56.789 收到: \r\n12:34:56.789     00 03 0A 00",
                              "2024-05-06 12:34:56.789 收到: \n2024-05-06 12:34:56.789     00 03 0A 00\n"},
                    StampCase{"ThreeLines", "a\r\nb\nc", "12:34:56.789 a\r\n12:34:56.789 b\r\n12:34:56.789 c",
                              "2024-05-06 12:34:56.789 a\n2024-05-06 12:34:56.789 b\n2024-05-06 12:34:56.789 c\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrafficLog, TheFileGetsEveryEntryWithDateAndTimeAppendedAsItHappens)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("traffic.log");
    {
        // Content written beforehand checks that OpenFile appends rather than truncating.
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier session\n");
    }
    QDateTime now = kNoon;
    TrafficLog log([&] { return now; });
    EXPECT_EQ(log.OpenFile(path), "");
    // An entry written to the file comes back to the pane unstamped while stamps are off.
    EXPECT_EQ(log.Entry("发送: \r\n01 03 00 21 00 01 D4 00"), "发送: \r\n01 03 00 21 00 01 D4 00") << "the pane is unchanged";
    EXPECT_EQ(ReadAll(path), "an earlier session\n2024-05-06 12:34:56.789 发送: \n2024-05-06 12:34:56.789 01 03 00 21 00 01 D4 00\n")
        << "on disk at once";
    // Advancing 1211 ms moves the clock from 12:34:56.789 to exactly 12:34:58.000, which the next
    // entry's stamp must show.
    now = now.addMSecs(1211);
    log.Entry("接收: \r\n01 03 02 3A 7C AB 05");
    EXPECT_TRUE(ReadAll(path).endsWith("\n2024-05-06 12:34:58.000 接收: \n2024-05-06 12:34:58.000 01 03 02 3A 7C AB 05\n"));
}

struct UnwritableCase {
    const char* name;
    const char* path; // %1: a fresh temporary directory
};
class UnwritableLog : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableLog, OpeningGivesTheWarningLine)
{
    QTemporaryDir dir;
    // The path template's %1 is filled with the temporary folder, so each case fails for its own
    // reason: a missing parent folder, or a path that is itself a folder.
    const QString path = QString::fromUtf8(GetParam().path).arg(dir.path());
    TrafficLog log([] { return kNoon; });
    const QString warning = log.OpenFile(path);
    EXPECT_TRUE(warning.startsWith("无法写入日志文件 " + path + "："))
        << warning.toStdString();
    // After a failed open, entries pass through unchanged and nothing is logged to a file.
    EXPECT_FALSE(log.LogsToFile());
    EXPECT_EQ(log.Entry("发送: "), "发送: ");
}

INSTANTIATE_TEST_SUITE_P(Paths, UnwritableLog,
                         testing::Values(UnwritableCase{"MissingFolder", "%1/none/traffic.log"}, UnwritableCase{"AFolder", "%1"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TrafficLog, AFailingWriteWarnsOnceAndTheFileIsGivenUp)
{
    // /dev/full opens but rejects every write, which drives the write-failure path once the file
    // is already open.
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TrafficLog log([] { return kNoon; });
    ASSERT_EQ(log.OpenFile("/dev/full"), "");
    const std::string first = log.Entry("发送: ");
    // The warning is appended to the entry that failed, after a \r\n, and the file is dropped, so
    // the next entry carries no warning.
    EXPECT_TRUE(first.starts_with("发送: \r\n无法写入日志文件 /dev/full：")) << first;
    EXPECT_FALSE(log.LogsToFile());
    EXPECT_EQ(log.Entry("接收: "), "接收: ") << "one warning only";

    // A second log with stamps on shows that the warning line gets its own time stamp like any
    // other line.
    TrafficLog stamped([] { return kNoon; });
    ASSERT_EQ(stamped.OpenFile("/dev/full"), "");
    stamped.SetTimestamps(true);
    const std::string line = stamped.Entry("发送: ");
    EXPECT_TRUE(line.starts_with("12:34:56.789 发送: \r\n12:34:56.789 无法写入日志文件 /dev/full：")) << "a line like the others: " << line;
}

// ---- The save dialog ---------------------------------------------------------------------------

// The names of the files in a watched folder that were opened since the last call.
std::set<std::string> OpenedFiles(int inotify)
{
    std::set<std::string> names;
    // The buffer is aligned for inotify_event so the reinterpret_cast below reads a properly
    // aligned header.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
    // ends.
    for (ssize_t n; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // A non-zero len means the event names a file inside the watched folder rather than
            // the folder itself.
            if (event->len > 0 && (event->mask & (IN_OPEN | IN_ACCESS)))
                names.insert(event->name);
            // Events vary in length: the fixed header is followed by len bytes of name, so the
            // next event starts after both.
            p += sizeof(inotify_event) + event->len;
        }
    }
    return names;
}

// Typing a name in the Save dialog, and the list of the folder it shows, open no file: Qt's
// own icon provider read the first bytes of a file without a telling extension on the
// window's thread, and typing /proc/k (as root) froze the window on /proc/kmsg. inotify
// reports every open of a file in the folder, as it happens.
TEST(SaveDialog, TypingAFileNameAndListingItsFolderReadNoFile)
{
    QTemporaryDir tmp;
    // The canonical path is used so it matches the path string that directoryLoaded reports, even
    // when the temporary folder sits behind a symlink.
    const QString dir = QDir(tmp.path()).canonicalPath();
    for (const char* name : {"kmsg", "notes.txt"}) {
        QFile file(dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Both files get content whose type could be guessed from its bytes, so an icon provider
        // that sniffed content would have to open them.
        file.write("\x7F" "ELF and more bytes a type could be guessed from");
    }
    // IN_NONBLOCK lets OpenedFiles drain the queue without waiting for events that may never come.
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, dir.toLocal8Bit().constData(), IN_OPEN | IN_ACCESS), 0);

    NameOnlyIconProvider icons;
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog); // Qt's own dialog is the one tested
    SetUpSaveTextDialog(dialog, icons, (dir + "/traffic.txt").toStdString());
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // The flag covers the case where directoryLoaded fires while typing, before the loop below
    // would be entered.
    bool listed = false;
    QEventLoop listing;
    QObject::connect(model, &QFileSystemModel::directoryLoaded, [&](const QString& path) {
        if (path == dir) {
            listed = true;
            listing.quit();
        }
    });
    dialog.show();
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->clear();
    // Each character goes through a key event, so the completer reacts the way it does to a user
    // typing.
    for (const QChar c : dir + "/kmsg") {
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(name, &key);
    }
    EXPECT_TRUE(name->text().endsWith("kmsg")) << name->text().toStdString(); // the folder typed may be taken off
    EXPECT_EQ(OpenedFiles(inotify), std::set<std::string>{}) << "while typing";
    if (!listed)
        listing.exec();
    // What the list and the completer show of each file: its icon and its type.
    for (const char* file : {"kmsg", "notes.txt"}) {
        // Asking for the icon and column 2 forces the model to produce exactly what the list and
        // completer display, so any content sniffing would happen here.
        const QModelIndex index = model->index(dir + "/" + file);
        ASSERT_TRUE(index.isValid()) << file;
        EXPECT_FALSE(model->data(index, Qt::DecorationRole).value<QIcon>().isNull()) << file;
        EXPECT_FALSE(model->data(index.siblingAtColumn(2)).toString().isEmpty()) << file;
    }
    // Lets queued work finish before the last check, so a late open is still caught.
    QCoreApplication::processEvents();
    EXPECT_EQ(OpenedFiles(inotify), std::set<std::string>{}) << "while listing";
    ::close(inotify);
}

TEST(SaveDialog, SuggestsTheNameInItsFolderForAPlainTextFile)
{
    QTemporaryDir tmp;
    const QString dir = QDir(tmp.path()).canonicalPath();
    NameOnlyIconProvider icons;
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    SetUpSaveTextDialog(dialog, icons, (dir + "/kv31-traffic-20240506-123456.txt").toStdString());
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog.iconProvider(), &icons);
    EXPECT_EQ(dialog.directory().path().toStdString(), dir.toStdString());
    // Only the file name is in the edit; the folder is set as the dialog's directory instead.
    EXPECT_EQ(dialog.findChild<QLineEdit*>("fileNameEdit")->text().toStdString(), "kv31-traffic-20240506-123456.txt");
    EXPECT_EQ(dialog.nameFilters(), QStringList({"文本文件 (*.txt)", "所有文件 (*)"}));
    EXPECT_EQ(dialog.windowTitle().toStdString(), "保存通讯记录");
}

// ---- In the window ----------------------------------------------------------------------------

class TrafficPane : public testing::Test {
protected:
    FakeWindow fake;
    QTemporaryDir dir;

    static QString Pane(frmMain& w) { return w.findChild<QPlainTextEdit*>("txtMonitor")->toPlainText(); }
    // EXPECT_NE rather than ASSERT, so a missing action is reported by name and a null pointer is
    // returned.
    static QAction* Action(frmMain& w, const char* name)
    {
        auto* action = w.findChild<QAction*>(name);
        EXPECT_NE(action, nullptr) << name;
        return action;
    }
    // Opens COM1 and reads the station address: one entry in the pane.
    static void SendARequest(frmMain& w)
    {
        // The port is opened only while its button is enabled, so repeated calls reuse the already
        // open port.
        if (w.findChild<QPushButton*>("cmdOpenPort")->isEnabled())
            w.findChild<QPushButton*>("cmdOpenPort")->click();
        w.findChild<QLineEdit*>("Slaveaddr")->setText("1");
        w.findChild<QPushButton*>("Command20")->click();
    }
};

TEST_F(TrafficPane, TheMenuOffersItsActionsInOrder)
{
    auto w = fake.Open();
    // The menu returned by TrafficMenu is owned here, so it is deleted at the end of the test.
    const std::unique_ptr<QMenu> menu(w->TrafficMenu());
    QStringList texts;
    // A separator is written as "|" so the expected string shows the groups.
    for (QAction* action : menu->actions())
        texts << (action->isSeparator() ? QString("|") : action->text());
    EXPECT_EQ(texts.join(' '), "复制 全选 | 另存为… 清除 | 时间戳 解码");
    EXPECT_FALSE(Action(*w, "actCopyTraffic")->isEnabled()) << "nothing selected";
    EXPECT_FALSE(Action(*w, "actTrafficTimestamps")->isChecked());
    EXPECT_FALSE(Action(*w, "actTrafficDecode")->isChecked()) << "off unless the settings say otherwise";
}

TEST_F(TrafficPane, TimestampsStartWithTheNextEntry)
{
    auto w = fake.Open();
    SendARequest(*w);
    Action(*w, "actTrafficTimestamps")->trigger();
    w->findChild<QPushButton*>("Command20")->click();
    // The baud-rate warning shown on opening and the first request stay unstamped, and only the
    // request after the toggle carries stamps.
    EXPECT_EQ(Pane(*w), "本软件不支持43000波特率\n发送: \n01 03 00 1E 00 01 E4 0C\n12:34:56.789 发送: \n12:34:56.789 01 03 00 1E 00 01 E4 0C\n");
    Action(*w, "actTrafficTimestamps")->trigger();
    w->findChild<QPushButton*>("Command20")->click();
    EXPECT_TRUE(Pane(*w).endsWith("E4 0C\n发送: \n01 03 00 1E 00 01 E4 0C\n"));
}

TEST_F(TrafficPane, SelectAllAndCopyPutTheWholeLogOnTheClipboard)
{
    auto w = fake.Open();
    SendARequest(*w);
    Action(*w, "actSelectAllTraffic")->trigger();
    ASSERT_TRUE(Action(*w, "actCopyTraffic")->isEnabled());
    Action(*w, "actCopyTraffic")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Pane(*w));
}

TEST_F(TrafficPane, ClearLeavesWhatClrLeaves)
{
    auto w = fake.Open();
    SendARequest(*w);
    Action(*w, "actClearTraffic")->trigger();
    // Clearing leaves a single space in both the pane and the cycle's monitor text, so the two
    // stay in step.
    EXPECT_EQ(Pane(*w), " ");
    EXPECT_EQ(w->Cycle().MonitorText(), " ");
}

TEST_F(TrafficPane, SaveAsWritesThePaneAsUtf8WhereTheDialogSays)
{
    auto w = fake.Open();
    SendARequest(*w);
    const QString path = dir.filePath("saved.txt");
    // The fake dialog returns this path, and saveAsked records the file name the window suggested.
    fake.saveAnswer = path.toStdString();
    Action(*w, "actSaveTraffic")->trigger();
    EXPECT_EQ(fake.saveAsked, std::vector<std::string>{"kv31-traffic-20240506-123456.txt"});
    EXPECT_EQ(ReadAll(path), Pane(*w).toUtf8());
    EXPECT_TRUE(ReadAll(path).startsWith("\xE6\x9C\xAC")) << "本 in UTF-8";
    EXPECT_TRUE(fake.messages.shown.empty()) << fake.messages.Last();
}

TEST_F(TrafficPane, AfterTenThousandRequestsThePaneAndItsSavedFileStartWithAWholeEntry)
{
    auto w = fake.Open();
    for (int i = 0; i < 10000; ++i)
        SendARequest(*w);
    // The pane is capped at kMonitorCap bytes of UTF-8, so the oldest entries must have been
    // dropped.
    ASSERT_LE(static_cast<std::size_t>(Pane(*w).toUtf8().size()), ReplyCycle::kMonitorCap);
    // Trimming cuts at an entry boundary, so the pane never starts in the middle of a hex line.
    EXPECT_TRUE(Pane(*w).startsWith("发送: \n01 03 00 1E 00 01 E4 0C\n")) << Pane(*w).left(60).toStdString();
    const QString path = dir.filePath("saved.txt");
    fake.saveAnswer = path.toStdString();
    Action(*w, "actSaveTraffic")->trigger();
    EXPECT_TRUE(ReadAll(path).startsWith("发送: \n01 03 00 1E 00 01 E4 0C\n")) << ReadAll(path).left(60).toStdString();
}

TEST_F(TrafficPane, ACancelledDialogWritesNothingAndAFailedSaveSaysSo)
{
    auto w = fake.Open();
    // An empty answer counts as a cancelled dialog: no file is written and no message is shown.
    fake.saveAnswer = "";
    Action(*w, "actSaveTraffic")->trigger();
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_TRUE(fake.messages.shown.empty());

    // A path in a missing folder makes the save fail, which gives a single warning box naming the
    // path.
    fake.saveAnswer = dir.filePath("none/saved.txt").toStdString();
    Action(*w, "actSaveTraffic")->trigger();
    ASSERT_EQ(fake.messages.shown.size(), 1u);
    EXPECT_TRUE(fake.messages.shown[0].text.starts_with("无法保存 " + fake.saveAnswer + "：")) << fake.messages.Last();
    EXPECT_EQ(fake.messages.shown[0].icon, MsgIcon::Warning);
}

TEST_F(TrafficPane, TheLogFileGetsEveryEntryWhileThePaneStaysAsItWas)
{
    fake.logFile = dir.filePath("kv31.log").toStdString();
    auto w = fake.Open();
    SendARequest(*w);
    // The pane stays unstamped even though the log file stamps every line.
    EXPECT_EQ(Pane(*w), "本软件不支持43000波特率\n发送: \n01 03 00 1E 00 01 E4 0C\n");
    EXPECT_EQ(ReadAll(QString::fromStdString(fake.logFile)), "2024-05-06 12:34:56.789 发送: \n2024-05-06 12:34:56.789 01 03 00 1E 00 01 E4 0C\n");
}

TEST_F(TrafficPane, AnUnwritableLogFileWarnsOnceInThePaneAndTheToolGoesOn)
{
    fake.logFile = dir.filePath("none/kv31.log").toStdString();
    auto w = fake.Open();
    SendARequest(*w);
    SendARequest(*w);
    const QStringList lines = Pane(*w).split('\n');
    // Two requests give two sent entries but one warning line, and both frames still reach the
    // serial port.
    EXPECT_EQ(lines.filter("无法写入日志文件").size(), 1) << Pane(*w).toStdString();
    EXPECT_EQ(lines.filter("发送: ").size(), 2);
    EXPECT_EQ(fake.sio.written.size(), 2u);
    EXPECT_TRUE(fake.messages.shown.empty()) << "no box: the pane says it";
}

TEST_F(TrafficPane, InEnglishTheLabelsAndTheMenuAreTranslatedAndTheBytesAreNot)
{
    // The English language is held for the whole test, so the window opened below uses it for its
    // labels and menu.
    const UiLanguage english(Language::English);
    fake.logFile = dir.filePath("kv31.log").toStdString();
    auto w = fake.Open();
    SendARequest(*w);
    EXPECT_EQ(Pane(*w), "This tool does not support 43000 baud\nSent: \n01 03 00 1E 00 01 E4 0C\n");
    EXPECT_EQ(ReadAll(QString::fromStdString(fake.logFile)), "2024-05-06 12:34:56.789 Sent: \n2024-05-06 12:34:56.789 01 03 00 1E 00 01 E4 0C\n");
    const std::unique_ptr<QMenu> menu(w->TrafficMenu());
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    EXPECT_EQ(texts.join(", "), "Copy, Select all, Save as…, Clear, Timestamps, Decode");
}

// Decode: each frame's meaning follows it in the window's language; the label and hex lines
// stay as they are.
struct DecodeCase {
    const char* name;
    Language language;
    const char* reply; // what the module answers the read of the station address
    const char* pane;  // what the request and the reply add to the pane
};

class TrafficDecode : public TrafficPane, public testing::WithParamInterface<DecodeCase> {
protected:
    // The module's reply comes in, the line falls quiet, the reply wait ends.
    void Answer(frmMain& w, const Bytes& reply)
    {
        // Queues the reply on the fake serial port, fires the first timer, advances the fake clock
        // 200 ms so the line counts as quiet, fires it again, then fires the second timer to end
        // the reply wait.
        fake.sio.incoming.push_back(reply);
        fake.timers[0]->FireIfEnabled();
        fake.tick += 200;
        fake.timers[0]->FireIfEnabled();
        fake.timers[1]->FireIfEnabled();
        (void)w;
    }
};

// Toggling Decode writes Window/Decode to the settings, and a window opened later reads that
// setting back.
TEST_P(TrafficDecode, FollowsEachFrameWithItsMeaningAndIsRemembered)
{
    const DecodeCase& c = GetParam();
    const UiLanguage language(c.language);
    auto w = fake.Open();
    const QString start = Pane(*w);
    Action(*w, "actTrafficDecode")->trigger();
    EXPECT_EQ(fake.settings.values["Window/Decode"], "true");
    SendARequest(*w);
    // Rtu adds the two CRC bytes, so the reply in the expected pane ends with two more bytes than
    // the case lists.
    const Bytes reply = Rtu(c.reply);
    Answer(*w, reply);
    EXPECT_EQ(Pane(*w), start + QString::fromUtf8(c.pane));

    // Remembered: a window opened later decodes from the start; turned off, it stops.
    w.reset();
    auto again = fake.Open();
    EXPECT_TRUE(Action(*again, "actTrafficDecode")->isChecked());
    Action(*again, "actTrafficDecode")->trigger();
    EXPECT_EQ(fake.settings.values["Window/Decode"], "false");
    const QString before = Pane(*again);
    SendARequest(*again);
    EXPECT_EQ(Pane(*again), before + (c.language == Language::English ? "Sent: \n" : "发送: \n") + "01 03 00 1E 00 01 E4 0C\n");
}

// A function code of 83 is read function 03 with the exception bit set, and its data byte is the
// exception code that the decoded line names in the window's language.
INSTANTIATE_TEST_SUITE_P(
    Languages, TrafficDecode,
    testing::Values(DecodeCase{"Chinese", Language::Chinese, "01 03 02 00 05",
                               "发送: \n01 03 00 1E 00 01 E4 0C\n站 1: 读取 station\n接收: \n01 03 02 00 05 78 47\n站 1: station = 5\n"},
                    DecodeCase{"English", Language::English, "01 03 02 00 05",
                               "Sent: \n01 03 00 1E 00 01 E4 0C\nstation 1: read station\nReceived: \n01 03 02 00 05 78 47\nstation 1: station = 5\n"},
                    DecodeCase{"ChineseException", Language::Chinese, "01 83 02",
                               "发送: \n01 03 00 1E 00 01 E4 0C\n站 1: 读取 station\n接收: \n01 83 02 C0 F1\n站 1: 异常 2（非法数据地址）\n"},
                    DecodeCase{"EnglishException", Language::English, "01 83 02",
                               "Sent: \n01 03 00 1E 00 01 E4 0C\nstation 1: read station\nReceived: \n01 83 02 C0 F1\nstation 1: exception 2 (illegal data address)\n"}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

} // namespace
