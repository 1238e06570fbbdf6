// Start-up with hand-driven splash ticks.
#include "frmsplash.h"
#include "last_window.h"
#include "manual_timer.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <gtest/gtest.h>

namespace {

class SplashTest : public testing::Test {
protected:
    // Non-owning pointer to the timer the splash asked for through makeTimer; it is set while Main
    // runs, so it is valid before any test body calls Ticks.
    ManualTimer* timer = nullptr;
    // Counts calls of showMain; every test that reaches tick 15 expects exactly one, so a second
    // call would mean the splash showed the main window twice.
    int mainShown = 0;
    // The fixture owns the main window, so the window stays available to checks after the splash
    // has closed.
    std::unique_ptr<QWidget> mainWindow;
    std::vector<QString> opened;
    frmSplash* splash = nullptr;
    int quits = 0;
    // Each call of the callback counts as the application ending once every watched window is
    // closed; tests expect zero or one.
    LastWindowWatch lastWindow{[this] { ++quits; }};

    void SetUp() override
    {
        // Each service is a lambda into this fixture, so the splash's timer, window creation and
        // address opening are all observed here and never reach the real desktop.
        SplashServices services;
        services.makeTimer = [this] {
            auto t = std::make_unique<ManualTimer>();
            timer = t.get();
            return t;
        };
        // The main window is added to the watch as soon as it exists, so closing the splash alone
        // does not count as a quit once the main window is up.
        services.showMain = [this] {
            ++mainShown;
            mainWindow = std::make_unique<QWidget>();
            lastWindow.Watch(mainWindow.get());
            mainWindow->show();
        };
        // Records the address passed in rather than launching anything, so the test can compare
        // the exact string.
        services.openWithShell = [this](const QString& address) { opened.push_back(address); };
        services.webAddress = "www.kv31-module.example";
        services.version = "1.2.3";
        // Main must run after every service is filled in, because it calls makeTimer while
        // building the splash.
        splash = Main(services);
        lastWindow.Watch(splash);
    }

    void TearDown() override
    {
        // Only a still-visible splash is closed, since most tests have already closed it by
        // ticking or clicking.
        if (splash && splash->isVisible())
            splash->close();
        // Runs pending deleteLater deletions now, so widgets scheduled for deletion are gone
        // before the next test's windows appear.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void Ticks(int n)
    {
        // FireIfEnabled returns false on a stopped timer, so asking for more ticks than the splash
        // allows fails at the offending tick; ASSERT here leaves only this helper, but the test
        // still fails.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(timer->FireIfEnabled()) << "tick " << i;
    }

    static bool AnyWindowVisible()
    {
        // Scans every top-level widget, not just the two created here, so a stray window left by
        // the splash also counts.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                return true;
        return false;
    }

    void ClickPicture()
    {
        // The press is sent straight to the splash at (400, 300) in its own coordinates; sendEvent
        // delivers it synchronously, so its effects can be checked on the next line.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(400, 300), splash->mapToGlobal(QPointF(400, 300)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(splash, &press);
    }

    // Looked up by object name on each call, so it returns null if the label is renamed.
    QLabel* Url() { return splash->findChild<QLabel*>("labURL"); }
};

// With a 100 ms interval, tick 15 (1.5 s) shows the main window and clears AllowSplashTimer, and
// tick 20 (2 s) closes the splash and stops the timer.
TEST_F(SplashTest, ShowsTheMainWindowAtTick15AndClosesAtTick20)
{
    EXPECT_TRUE(AllowSplashTimer);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->size(), QSize(801, 712));
    EXPECT_EQ(timer->Interval(), 100);
    EXPECT_TRUE(timer->Enabled()) << "being shown activates it";
    Ticks(14);
    EXPECT_EQ(mainShown, 0);
    Ticks(1);
    EXPECT_EQ(mainShown, 1);
    EXPECT_FALSE(AllowSplashTimer);
    Ticks(4);
    EXPECT_TRUE(splash->isVisible());
    Ticks(1);
    EXPECT_FALSE(splash->isVisible());
    EXPECT_FALSE(timer->Enabled());
    EXPECT_TRUE(mainWindow->isVisible());
    EXPECT_EQ(mainShown, 1);
}

// Before tick 15 there is no main window, so a click closes the only watched window and the quit
// counter reaches 1.
TEST_F(SplashTest, AClickOnThePictureBeforeTick15EndsWithNoWindowLeft)
{
    Ticks(10);
    ClickPicture();
    EXPECT_FALSE(splash->isVisible());
    EXPECT_FALSE(timer->Enabled());
    EXPECT_EQ(mainShown, 0);
    EXPECT_FALSE(AnyWindowVisible());
    EXPECT_EQ(quits, 1) << "with its last window closed the application ends";
}

// After 17 ticks the main window already exists, so the click closes only the splash and nothing
// quits.
TEST_F(SplashTest, AClickBetween15And20KeepsTheMainWindow)
{
    Ticks(17);
    ClickPicture();
    EXPECT_FALSE(splash->isVisible());
    ASSERT_TRUE(mainWindow);
    EXPECT_TRUE(mainWindow->isVisible());
    EXPECT_EQ(quits, 0);
}

// Activation after tick 15 stops the timer with the count frozen at 16, so the splash never closes
// by itself and must be clicked away after the main window has gone.
TEST_F(SplashTest, ReactivationAfterTick15HoldsTheSplashWhichOutlivesTheMainWindow)
{
    Ticks(16);
    splash->Form_Activate();
    EXPECT_FALSE(timer->Enabled());
    EXPECT_EQ(splash->SplashTicks(), 16);
    mainWindow->close();
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(quits, 0) << "the held splash keeps the application alive";
    ClickPicture();
    EXPECT_FALSE(AnyWindowVisible());
    EXPECT_EQ(quits, 1);
}

// Before tick 15 a fresh activation leaves the timer running, so the count toward the main window
// goes on.
TEST_F(SplashTest, ReactivationBeforeTick15KeepsCounting)
{
    Ticks(5);
    splash->Form_Activate();
    EXPECT_TRUE(timer->Enabled());
}

TEST_F(SplashTest, TheWebAddressOpensThroughTheDesktopAndChangesNothingElse)
{
    // Three ticks first, so the test can check below that the click neither resets nor advances
    // the count.
    Ticks(3);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), Url()->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Url(), &press);
    EXPECT_EQ(opened, (std::vector<QString>{"www.kv31-module.example"}));
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(timer->Enabled());
    EXPECT_EQ(splash->SplashTicks(), 3);
    // QRect::right() is inclusive, so right() + 1 is the exclusive edge; (5190 + 2160) / 15 is
    // 7350 / 15 = 490.
    EXPECT_EQ(Url()->geometry().right() + 1, (5190 + 2160) / 15) << "right-aligned at its place";
}

TEST_F(SplashTest, TheAddressTurnsBlueUnderTheMouseAndBlackOverTheFrame)
{
    // A move with no button held, sent to a given widget, is enough to trigger the hover
    // colouring.
    auto move = [](QWidget* w) {
        QMouseEvent e(QEvent::MouseMove, QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    };
    move(Url());
    EXPECT_EQ(Url()->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    move(splash->findChild<QWidget*>("Frame1"));
    EXPECT_EQ(Url()->palette().color(QPalette::WindowText), QColor(0, 0, 0));
}

TEST(SplashMarkup, TheAddressIsShownAsPlainTextWhateverItHolds)
{
    // As rich text the first would read /dev/zero for ever, the second nests beyond the stack.
    std::string nested;
    // Three hundred nested opening tags, with no closing tags.
    for (int i = 0; i < 300; ++i)
        nested += "<table><tr><td>";
    for (const std::string& hostile : {std::string("<img src=\"/dev/zero\">"), nested}) {
        SplashServices services;
        // Only makeTimer is supplied, because the constructor needs a timer even though nothing
        // here ticks it.
        services.makeTimer = [] { return std::make_unique<ManualTimer>(); };
        services.webAddress = QString::fromStdString(hostile);
        // Built directly on the stack rather than through Main, so the label is checked without
        // showing the splash.
        frmSplash splash(services);
        auto* url = splash.findChild<QLabel*>("labURL");
        ASSERT_NE(url, nullptr);
        // Checking both the format and the exact text proves the markup is neither interpreted nor
        // escaped.
        EXPECT_EQ(url->textFormat(), Qt::PlainText);
        EXPECT_EQ(url->text().toStdString(), hostile);
    }
}

TEST_F(SplashTest, TheTitleLineCarriesTheVersion)
{
    // The version passed in SetUp must appear somewhere in the title label's text, not necessarily
    // on its own.
    EXPECT_TRUE(splash->findChild<QLabel*>("Label1")->text().contains("1.2.3"));
}

} // namespace
