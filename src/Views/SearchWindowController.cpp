#include "Views/SearchWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

SearchWindowController &SearchWindowController::shared()
{
    static SearchWindowController controller;
    return controller;
}

void SearchWindowController::showSearchWindow()
{
    if (!m_window) {
        // Kept when closed: closing only hides it, so the next call shows it again.
        m_window = new QWidget(nullptr, Qt::Window);
        m_window->setWindowTitle(QStringLiteral("Lumora - Search"));
        m_window->setMinimumSize(800, 500);
        const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                            : QRect(0, 0, 1280, 800);
        m_window->resize(std::clamp(int(area.width() * 0.8), 900, 1600), std::clamp(int(area.height() * 0.8), 650, 1000));
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
