// Ends the application when the last of its windows has closed. Qt leaves a splash-type
// window out of its own count, so the tool counts its windows itself.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class LastWindowWatch : public QObject {
public:
    explicit LastWindowWatch(std::function<void()> quit, QObject* parent = nullptr)
        : QObject(parent)
        , m_quit(std::move(quit))
    {
    }

    void Watch(QWidget* window)
    {
        m_windows.emplace_back(window);
        window->installEventFilter(this);
        connect(window, &QObject::destroyed, this, [this] { Check(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            Check();
        return QObject::eventFilter(watched, event);
    }

private:
    void Check()
    {
        if (m_ended)
            return;
        for (const QPointer<QWidget>& w : m_windows)
            if (w && w->isVisible())
                return;
        m_ended = true;
        m_quit();
    }

    std::function<void()> m_quit;
    std::vector<QPointer<QWidget>> m_windows;
    bool m_ended = false;
};
