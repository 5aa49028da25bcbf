#include "App/LumoraWindows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

LumoraWindows &LumoraWindows::shared()
{
    static LumoraWindows windows;
    return windows;
}

LumoraWindows::LumoraWindows(QObject *parent) : QObject(parent)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installEventFilter(this);
    look();
}

LumoraWindows::~LumoraWindows()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

bool LumoraWindows::isInFront(std::optional<std::uint32_t> activeWindow) const
{
    if (m_popupShown)
        return true;
    if (!activeWindow || *activeWindow == 0)
        return false;
    std::lock_guard guard(m_lock);
    return m_windowIds.contains(*activeWindow);
}

bool LumoraWindows::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Expose:
    case QEvent::PlatformSurface:
        // Each window (and each widget) hears these; only windows change what is looked at.
        if (watched->isWindowType())
            look();
        break;
    case QEvent::Hide:
    case QEvent::Close:
        // Told before the window has gone: it no longer counts.
        if (watched->isWindowType())
            look(static_cast<const QWindow *>(watched));
        break;
    default:
        break;
    }
    return false;
}

void LumoraWindows::look(const QWindow *going)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    bool popup = false;
    std::set<std::uint32_t> shown;
    for (const QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window == going || !window->isVisible())
            continue;
        popup = popup || window->type() == Qt::Popup;
        if (window->handle())
            shown.insert(std::uint32_t(window->winId()));
    }
    m_popupShown = popup;
    std::lock_guard guard(m_lock);
    m_windowIds = std::move(shown);
}
