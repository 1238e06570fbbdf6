// The tool's entry: the splash, which opens the main window.
#include "app_options.h"
#include "app_settings.h"
#include "frmmain.h"
#include "frmsplash.h"
#include "language.h"
#include "last_window.h"
#include "port_access.h"
#include "qt_messages.h"
#include "qt_settings_store.h"
#include "device_sio.h"
#include "qt_timer.h"
#include "signal_watch.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include <iostream>

int main(int argc, char** argv)
{
    // Before Qt starts: --help and --version need no display.
    switch (InfoRequested(std::vector<std::string>(argv + 1, argv + argc))) {
    case AppInfo::Help:
        std::cout << kAppHelp;
        return 0;
    case AppInfo::Version:
        std::cout << "kv31tool " KV31_VERSION "\n";
        return 0;
    case AppInfo::None:
        break;
    }
    QApplication app(argc, argv);
    // The application ends when its last window, the splash included, has closed.
    QApplication::setQuitOnLastWindowClosed(false);
    LastWindowWatch lastWindow([] { QCoreApplication::quit(); });
    // A logout, a shutdown, kill or Ctrl-C stops the event loop (nested ones too, under an open
    // message box) with the exit code of a death by that signal; the main window is then
    // deleted below like a closed one.
    const SignalWatch endOnSignal({SIGTERM, SIGINT, SIGHUP}, [](int signal) { QCoreApplication::exit(128 + signal); });
    DeviceSio sio;
    QtMessages messages;
    QtSettingsStore settings(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString());
    const WebAddress web = WebAddressFromSettings(settings, std::cerr);
    const std::string webAddress = web.shown;
    std::vector<std::string> args;
    for (const QString& arg : QCoreApplication::arguments().mid(1))
        args.push_back(arg.toStdString());
    const AppOptions options = ParseAppOptions(args, std::cerr);
    const UiLanguage language(ChooseLanguage(options.language, settings, SystemLanguage(), std::cerr));

    auto makeTimer = []() -> std::unique_ptr<Timer> { return std::make_unique<QtTimer>(); };
    MainServices mainServices{sio,      SystemTickCount, makeTimer,
                              messages, settings,        [&sio](int port) { return PortTooltip(sio.Map().DeviceOf(port)); },
                              [&sio](int port) { return ClassifyOpenFailure(sio.Map().DeviceOf(port)); },
                              webAddress,
                              // One pass of the event loop, for the auto-detection's steps.
                              [] { QCoreApplication::processEvents(); }};
    mainServices.logFile = LogFileFrom(options, settings);
    mainServices.gatewayError = [&sio](int port) { return sio.GatewayError(port); };
    // Gateway ports connect all at once, so unreachable ones delay the list by one connect
    // timeout together.
    mainServices.listPorts = [&sio] {
        const std::vector<int> open = sio.PortsThatOpen();
        return std::vector<std::int32_t>(open.begin(), open.end());
    };
    mainServices.askSavePath = [](const std::string& suggested) { return AskSaveTextFile(QApplication::activeWindow(), suggested); };

    SplashServices splash;
    splash.makeTimer = makeTimer;
    splash.webAddress = QString::fromStdString(webAddress);
    splash.version = KV31_VERSION;
    // Only an http or https address is handed to the desktop.
    splash.openWithShell = [](const QString& address) {
        if (const std::optional<WebAddress> checked = ParseWebAddress(address.toStdString())) {
            const QUrl url(QString::fromStdString(checked->url), QUrl::StrictMode);
            if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https"))
                QDesktopServices::openUrl(url);
        }
    };
    QPointer<frmMain> mainWindow;
    splash.showMain = [&] {
        auto* window = new frmMain(mainServices);
        mainWindow = window;
        window->setAttribute(Qt::WA_DeleteOnClose);
        lastWindow.Watch(window);
        messages.SetParent(window);
        QObject::connect(window, &QObject::destroyed, [&messages] { messages.SetParent(nullptr); });
        window->show();
        window->raise();
        window->activateWindow();
    };
    const QPointer<frmSplash> splashWindow = Main(splash);
    lastWindow.Watch(splashWindow);
    const int exitCode = app.exec();
    // Windows still open when a signal ended the loop: the main window's teardown closes the
    // port, releases the device's lock and closes the log file.
    delete mainWindow.data();
    delete splashWindow.data();
    return exitCode;
}
