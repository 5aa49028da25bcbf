#include "Views/SuperUserWindowController.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

SuperUserWindowController &SuperUserWindowController::shared()
{
    static SuperUserWindowController controller;
    return controller;
}

SuperUserWindowController::SuperUserWindowController()
    : SuperUserWindowController(Options{})
{
}

SuperUserWindowController::SuperUserWindowController(Options options)
    : m_options(std::move(options))
{
}

std::optional<QRect> SuperUserWindowController::primaryScreenArea()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return std::nullopt;
}

QSize SuperUserWindowController::contentSize(std::optional<QRect> visibleFrame)
{
    const QRect area = visibleFrame.value_or(QRect(0, 0, 1200, 800));
    return {std::max(int(area.width() * 0.6), 1000), std::max(int(area.height() * 0.6), 650)};
}

void SuperUserWindowController::showWindow()
{
    if (!m_window) {
        const std::optional<QRect> area = m_options.visibleFrame();
        auto *view = new SuperUserView(m_options.makeModel, m_options.dialogs);
        // A close drops the window, its view and its model.
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setWindowTitle(QStringLiteral("Lumora - Super User"));
        view->setMinimumSize(900, 550);
        const QSize size = contentSize(area);
        view->resize(size);
        if (area)
            view->move(area->center() - QPoint(size.width() / 2, size.height() / 2));
        m_window = view;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
