#include "frmsplash.h"

#include "language.h"
#include "layout.h"
#include "product_picture.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWindow>

bool AllowSplashTimer = false;

namespace {
constexpr int kWidth = 801;
constexpr int kHeight = 712;
constexpr int kUrlRightEdge = (5190 + 2160) / kTwipsPerPixel;
} // namespace

frmSplash::frmSplash(SplashServices services, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_services(std::move(services))
{
    setObjectName("frmSplash");
    setFixedSize(kWidth, kHeight);
    setStyleSheet(kFrameStyle);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    Timer1 = m_services.makeTimer();
    Timer1->SetEnabled(false);
    Timer1->SetInterval(100);
    Timer1->Ticked.Connect([this] { Timer1_Timer(); });

    Frame1 = new QGroupBox(tr("版权信息"), this);
    Frame1->setObjectName("Frame1");
    Frame1->setGeometry(0, 9630 / kTwipsPerPixel, 12030 / kTwipsPerPixel, 1005 / kTwipsPerPixel);
    Frame1->setFont(SongTi(9));
    Frame1->setMouseTracking(true);
    Frame1->installEventFilter(this);

    // The load handler: the title line with the build's version.
    Label1 = new QLabel(tr("%1    版本 %2").arg(TrLogic(QString::fromUtf8(kv31::kProductName)), m_services.version), Frame1);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setObjectName("Label1");
    Label1->setGeometry(135 / kTwipsPerPixel, 270 / kTwipsPerPixel, 7260 / kTwipsPerPixel, 285 / kTwipsPerPixel);
    Label1->setFont(SongTi(9));

    labURL = new QLabel(Frame1);
    labURL->setObjectName("labURL");
    // Plain text: a setting must never be able to make the label load or lay out markup.
    labURL->setTextFormat(Qt::PlainText);
    labURL->setText(m_services.webAddress);
    labURL->setFont(SongTi(9));
    labURL->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labURL->setCursor(Qt::PointingHandCursor);
    labURL->adjustSize(); // sized to its text, right edge where the layout puts it
    labURL->move(kUrlRightEdge - labURL->width(), 540 / kTwipsPerPixel);
    labURL->setMouseTracking(true);
    labURL->installEventFilter(this);

    // An activation counts when the splash takes over from another window of this
    // application, not when the user comes back from another application.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
        if (now && now == windowHandle() && m_lastOwnWindow && m_lastOwnWindow != now)
            Form_Activate();
        if (now)
            m_lastOwnWindow = now;
    });
}

void frmSplash::Form_Activate()
{
    Timer1->SetEnabled(AllowSplashTimer);
}

void frmSplash::Timer1_Timer()
{
    // The count advances only while the user-interface thread is free: ticks that come while
    // the main window is loading (say, behind its "no port" message) do not count.
    if (m_loadingMain)
        return;
    ++m_splashTicks;
    if (m_splashTicks == 15) {
        AllowSplashTimer = false;
        QPointer<frmSplash> self(this);
        m_loadingMain = true;
        if (m_services.showMain)
            m_services.showMain();
        m_loadingMain = false;
        if (!self)
            return;
    } else if (m_splashTicks == 20) {
        Timer1->SetEnabled(false);
        m_splashTicks = 0;
        close();
    }
}

void frmSplash::Form_Click()
{
    Timer1->SetEnabled(false);
    close();
}

void frmSplash::labURL_Click()
{
    if (m_services.openWithShell)
        m_services.openWithShell(labURL->text());
}

void frmSplash::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    // Drawn at the screen's own resolution, so it stays sharp when the desktop is scaled.
    const qreal ratio = devicePixelRatioF();
    if (m_picture.isNull() || m_picture.devicePixelRatio() != ratio)
        m_picture = ProductPicture(ratio);
    p.drawImage(0, 0, m_picture);
}

void frmSplash::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Form_Click();
}

void frmSplash::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        Form_Activate(); // first shown: activation, whatever the window manager does
    }
}

bool frmSplash::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseMove && (watched == labURL || watched == Frame1)) {
        QPalette palette = labURL->palette();
        palette.setColor(QPalette::WindowText, watched == labURL ? QColor(0, 0, 255) : QColor(0, 0, 0));
        labURL->setPalette(palette);
        return watched == labURL; // the frame behind the label must not turn it back
    } else if (event->type() == QEvent::MouseButtonPress && watched == labURL) {
        labURL_Click();
        return true;
    } else if (event->type() == QEvent::MouseButtonPress && watched == Frame1) {
        return true; // the frame is not the picture: a click there only activates the splash
    }
    return QWidget::eventFilter(watched, event);
}

frmSplash* Main(SplashServices services)
{
    AllowSplashTimer = true;
    auto* splash = new frmSplash(std::move(services));
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    return splash;
}
