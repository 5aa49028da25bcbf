#pragma once

#include "Views/SettingsServices.h"

#include <QWidget>

class QCheckBox;

// The General page: opening at login, the paused reminder and the Dock switch,
// each stored the moment the user changes it. Only a change by the user acts:
// the page never reads the login item's state or applies a stored value.
class GeneralSettingsView : public QWidget
{
public:
    explicit GeneralSettingsView(const SettingsServices &services, QWidget *parent = nullptr);

    QCheckBox *launchAtLoginBox() const { return m_launchAtLogin; }
    QCheckBox *idleReminderBox() const { return m_idleReminder; }
    QCheckBox *showInDockBox() const { return m_showInDock; }

    // Registers or unregisters the login item; a failure is one console line.
    void setLaunchAtLogin(bool enabled);

private:
    QCheckBox *addToggle(const QString &rowLabel, const QString &title, const char *key, bool whenAbsent);

    const SettingsServices &m_services;
    QCheckBox *m_launchAtLogin;
    QCheckBox *m_idleReminder;
    QCheckBox *m_showInDock;
};
