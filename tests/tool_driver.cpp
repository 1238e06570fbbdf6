// Linked with kv31tool's own main() into kv31tool_driven, for the program-level tests: once the
// main window shows, it opens the first port at 9600 and reads the ID of station 1; when the
// reply is in the traffic pane it prints "ready" on stdout. With KV31_DRIVE_BOX=1 it then
// opens a message box (the output button without a channel chosen) and prints "box" once the
// box is on screen.
#include "frmmain.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdio>

namespace {

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void Click(frmMain& w, const char* button)
{
    w.findChild<QPushButton*>(button)->click();
}

void Drive(frmMain* w)
{
    w->findChild<QComboBox*>("Combt")->setCurrentText("9600");
    Click(*w, "cmdOpenPort");
    w->findChild<QLineEdit*>("Slaveaddr")->setText("1");
    auto* pane = w->findChild<QPlainTextEdit*>("txtMonitor");
    QObject::connect(pane, &QPlainTextEdit::textChanged, w, [w, pane, said = false]() mutable {
        if (said || !pane->toPlainText().contains("01 03 02 3A 7C AB 05"))
            return;
        said = true;
        Say("ready");
        if (qEnvironmentVariable("KV31_DRIVE_BOX") == "1")
            QMetaObject::invokeMethod(w, [w] { Click(*w, "Command13"); }, Qt::QueuedConnection);
    });
    Click(*w, "Command58");
}

class Driver : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* w = qobject_cast<frmMain*>(watched); w && !m_driving) {
                m_driving = true;
                QMetaObject::invokeMethod(w, [w] { Drive(w); }, Qt::QueuedConnection);
            } else if (qobject_cast<QMessageBox*>(watched)) {
                Say("box");
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_driving = false;
};

void InstallDriver()
{
    QCoreApplication::instance()->installEventFilter(new Driver(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallDriver)
