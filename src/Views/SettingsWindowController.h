#pragma once

#include "Views/SettingsTab.h"

#include <QPointer>

class QWidget;

// The settings window's owner: one window, made on first use and kept.
class SettingsWindowController
{
public:
    static SettingsWindowController &shared();
    void showSettings(SettingsTab tab);
    QWidget *window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
