#pragma once

#include "Views/SettingsServices.h"
#include "Views/SettingsTab.h"

#include <QPointer>

class QWidget;
class SettingsView;

// The settings window's owner: one window, made on first use and kept. Closing
// the window hides it; showing it again shows the page it was left on.
class SettingsWindowController
{
public:
    static SettingsWindowController &shared();
    explicit SettingsWindowController(SettingsServices services);
    ~SettingsWindowController();

    // Brings the window to the front; `tab` is the page of a window made by this call.
    void showSettings(SettingsTab tab);
    QWidget *window() const { return m_window; }
    SettingsView *view() const { return m_view; }

private:
    SettingsServices m_services;
    QPointer<QWidget> m_window;
    SettingsView *m_view = nullptr;
};
