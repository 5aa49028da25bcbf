#include "Views/SettingsWindowController.h"

#include "Views/SettingsView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

SettingsWindowController &SettingsWindowController::shared()
{
    static SettingsWindowController controller(SettingsServices::standard());
    return controller;
}

SettingsWindowController::SettingsWindowController(SettingsServices services) : m_services(std::move(services)) {}

SettingsWindowController::~SettingsWindowController()
{
    // The shared controller outlives the application object, and with it every window.
    if (QCoreApplication::instance())
        delete m_window.data();
}

void SettingsWindowController::showSettings(SettingsTab tab)
{
    if (!m_window) {
        // Titled and closable only: without CustomizeWindowHint Qt would add
        // the minimise and maximise buttons of a default window.
        m_window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint);
        m_window->setWindowTitle(QStringLiteral("Settings"));
        auto *layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new SettingsView(tab, m_services, m_window);
        layout->addWidget(m_view);
        m_window->setFixedSize(SettingsView::fixedSize);
        if (QScreen *screen = QGuiApplication::primaryScreen())
            m_window->move(screen->availableGeometry().center() - m_window->rect().center());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
