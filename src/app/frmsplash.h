// Start-up: the entry routine and the splash window. The splash shows the main window at
// its 15th timer tick (about 1.5 s) and closes itself at the 20th; a click on the picture
// closes it at once, and activating it after the main window appeared holds it.
#pragma once

#include "app_settings.h"
#include "product.h"
#include "timer.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <memory>

class QGroupBox;
class QLabel;

// True from start-up until the splash shows the main window.
extern bool AllowSplashTimer;

struct SplashServices {
    std::function<std::unique_ptr<Timer>()> makeTimer;
    std::function<void()> showMain;                      // creates and shows frmMain
    std::function<void(const QString&)> openWithShell;   // the desktop's open action
    QString webAddress = kv31::kDefaultWebAddress; // shown as plain text
    QString version;
};

class frmSplash : public QWidget {
    Q_OBJECT
public:
    explicit frmSplash(SplashServices services, QWidget* parent = nullptr);

    // Handlers, public so tests can drive them as the window system would.
    void Form_Activate();
    void Timer1_Timer();
    void Form_Click();
    void labURL_Click();

    Timer& SplashTimer() { return *Timer1; }
    int SplashTicks() const { return m_splashTicks; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SplashServices m_services;
    std::unique_ptr<Timer> Timer1;
    QImage m_picture;
    QGroupBox* Frame1;
    QLabel* Label1;
    QLabel* labURL;
    int m_splashTicks = 0;
    bool m_shown = false;
    bool m_loadingMain = false;
    QPointer<QWindow> m_lastOwnWindow; // the application's last active window
};

// The entry routine: sets AllowSplashTimer and shows the splash without waiting.
frmSplash* Main(SplashServices services);
