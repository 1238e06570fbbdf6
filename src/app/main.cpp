// The tool's entry: the splash, which opens the main window.
#include "frmmain.h"
#include "frmsplash.h"
#include "last_window.h"
#include "qt_messages.h"
#include "qt_sio.h"
#include "qt_timer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The application ends when its last window, the splash included, has closed.
    QApplication::setQuitOnLastWindowClosed(false);
    LastWindowWatch lastWindow([] { QCoreApplication::quit(); });
    QtSio sio;
    QtMessages messages;
    QtSettingsStore settings(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString());
    const std::string webAddress = settings.Read("Maker", "WebAddress").value_or("www.kv31-module.example");

    auto makeTimer = []() -> std::unique_ptr<Timer> { return std::make_unique<QtTimer>(); };
    MainServices mainServices{sio,      SystemTickCount, makeTimer,
                              messages, settings,        [&sio](int port) { return sio.Map().DeviceOf(port); },
                              webAddress};

    SplashServices splash;
    splash.makeTimer = makeTimer;
    splash.webAddress = QString::fromStdString(webAddress);
    splash.version = KV31_VERSION;
    splash.openWithShell = [](const QString& address) { QDesktopServices::openUrl(QUrl::fromUserInput(address)); };
    splash.showMain = [&] {
        auto* window = new frmMain(mainServices);
        window->setAttribute(Qt::WA_DeleteOnClose);
        lastWindow.Watch(window);
        messages.SetParent(window);
        QObject::connect(window, &QObject::destroyed, [&messages] { messages.SetParent(nullptr); });
        window->show();
        window->raise();
        window->activateWindow();
    };
    lastWindow.Watch(Main(splash));
    return app.exec();
}
