#pragma once

#include "Views/PermissionState.h"

#include <QPointer>
#include <QWidget>

class UserDefaults;

// The first-run window: opened at launch until the first run is done, and from
// the popover at any time. Closing it with its close button keeps it (and the
// permission state it shows, whose tests stop while it is closed) for the next
// showOnboarding(); finishing releases it.
class OnboardingWindowController
{
public:
    static OnboardingWindowController &shared();
    // Tests pass their own settings and permission tests.
    OnboardingWindowController(UserDefaults &defaults,
                               std::function<PermissionState::Environment()> makeEnvironment);
    ~OnboardingWindowController();

    // Main thread. Brings the window to the front, building it when there is none.
    void showOnboarding();

    QWidget *window() const { return m_window; }

private:
    void complete();

    UserDefaults &m_defaults;
    std::function<PermissionState::Environment()> m_makeEnvironment;
    QPointer<QWidget> m_window;
};
