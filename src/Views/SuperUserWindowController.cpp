#include "Views/SuperUserWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

SuperUserWindowController &SuperUserWindowController::shared()
{
    static SuperUserWindowController controller;
    return controller;
}

void SuperUserWindowController::showWindow()
{
    if (!m_window) {
        m_window = new QWidget(nullptr, Qt::Window);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        m_window->setWindowTitle(QStringLiteral("Lumora - Super User"));
        m_window->setMinimumSize(900, 550);
        const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                            : QRect(0, 0, 1280, 800);
        m_window->resize(std::max(int(area.width() * 0.6), 1000), std::max(int(area.height() * 0.6), 650));
        m_window->move(area.center() - m_window->rect().center());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
