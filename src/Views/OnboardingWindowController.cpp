#include "Views/OnboardingWindowController.h"

#include "Platform/Core/UserDefaults.h"
#include "Views/OnboardingView.h"

#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>

OnboardingWindowController &OnboardingWindowController::shared()
{
    static OnboardingWindowController controller(UserDefaults::standard(), &PermissionState::standardEnvironment);
    return controller;
}

OnboardingWindowController::OnboardingWindowController(UserDefaults &defaults,
                                                       std::function<PermissionState::Environment()> makeEnvironment)
    : m_defaults(defaults), m_makeEnvironment(std::move(makeEnvironment))
{
}

OnboardingWindowController::~OnboardingWindowController()
{
    // The shared controller outlives the application object at exit, when no
    // widget may be touched any more.
    if (QCoreApplication::instance())
        delete m_window;
}

void OnboardingWindowController::showOnboarding()
{
    if (!m_window) {
        // Titled and closable, neither resizable nor minimisable, above other windows.
        auto *window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(QStringLiteral("Welcome to Lumora"));
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new OnboardingView(m_makeEnvironment(), [this] { complete(); }, window));
        window->setFixedSize(window->sizeHint());
        if (QScreen *screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
        m_window = window;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void OnboardingWindowController::complete()
{
    m_defaults.set("hasCompletedOnboarding", true);
    if (!m_window)
        return;
    m_window->close();
    // Released after the button's click has returned; its tests stop with it.
    m_window->deleteLater();
    m_window = nullptr;
}
