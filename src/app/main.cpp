#include "frmmain.h"
#include "qt_messages.h"
#include "qt_sio.h"
#include "qt_timer.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QtSio sio;
    QtMessages messages;
    QtSettingsStore settings(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString());
    MainServices services{sio,      SystemTickCount, [] { return std::make_unique<QtTimer>(); },
                          messages, settings,        [&sio](int port) { return sio.Map().DeviceOf(port); }};
    auto* window = new frmMain(services);
    window->setAttribute(Qt::WA_DeleteOnClose);
    messages.SetParent(window);
    window->show();
    return app.exec();
}
