#include "Views/SearchWindowController.h"

#include "Platform/Core/UserDefaults.h"
#include "Views/SearchView.h"
#include "Views/SearchWindow.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

SearchWindowController &SearchWindowController::shared()
{
    static SearchWindowController controller(UserDefaults::standard(), [] { return new SearchView; });
    return controller;
}

SearchWindowController::SearchWindowController(UserDefaults &defaults, std::function<QWidget *()> makeContent)
    : m_defaults(defaults), m_makeContent(std::move(makeContent))
{
}

QSize SearchWindowController::contentSize(std::optional<QRect> visibleFrame)
{
    const QRect area = visibleFrame.value_or(QRect(0, 0, 1200, 800));
    const double width = std::clamp(0.8 * area.width(), 900.0, 1600.0);
    const double height = std::clamp(0.8 * area.height(), 650.0, 1000.0);
    return QSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
}

namespace {

// The screen that holds the active window, else the primary screen.
QScreen *mainScreen()
{
    if (const QWidget *active = QApplication::activeWindow(); active && active->screen())
        return active->screen();
    return QGuiApplication::primaryScreen();
}

} // namespace

void SearchWindowController::build()
{
    QScreen *screen = mainScreen();
    const std::optional<QRect> area = screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt;
    const QSize computed = contentSize(area);

    auto *window = new SearchWindow(m_defaults, m_makeContent());
    // A stored frame keeps its size when it is at least the minimum; the
    // position is always the centred one.
    QSize size = computed;
    if (const std::optional<QRect> stored = SearchWindow::storedFrame(m_defaults))
        if (stored->width() >= 800 && stored->height() >= 500)
            size = stored->size();
    window->resize(size);
    const QRect centreOn = area.value_or(QRect(QPoint(0, 0), computed));
    window->move(centreOn.center() - QPoint(size.width() / 2, size.height() / 2));
    m_window = window;
}

void SearchWindowController::showSearchWindow()
{
    if (!m_window)
        build();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
