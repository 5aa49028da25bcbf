#include "Views/GeneralSettingsView.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/UserDefaults.h"
#include "Views/SettingsRow.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include <exception>

GeneralSettingsView::GeneralSettingsView(const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(24);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    m_launchAtLogin = addToggle(QStringLiteral("Login:"), QStringLiteral("Open Lumora at login"), "launchAtLogin", false);
    connect(m_launchAtLogin, &QCheckBox::clicked, this, [this](bool checked) { setLaunchAtLogin(checked); });
    m_idleReminder = addToggle(QStringLiteral("Notification:"), QStringLiteral("Remind me when Lumora is paused"),
                               "idleReminderEnabled", true);
    // The program always starts without a Dock counterpart on this desktop, so the
    // switch is kept for its value alone.
    m_showInDock = addToggle(QStringLiteral("Application:"), QStringLiteral("Show in Dock"), "showInDock", false);
}

QCheckBox *GeneralSettingsView::addToggle(const QString &rowLabel, const QString &title, const char *key,
                                          bool whenAbsent)
{
    auto *box = new QCheckBox(title);
    box->setChecked(m_services.defaults->boolValue(key, whenAbsent));
    // Stored before any change action, which connects after this.
    connect(box, &QCheckBox::clicked, this, [this, key = std::string(key)](bool checked) {
        m_services.defaults->set(key, checked);
    });
    layout()->addWidget(new SettingsRow(rowLabel, box, this));
    return box;
}

void GeneralSettingsView::setLaunchAtLogin(bool enabled)
{
    try {
        if (enabled)
            m_services.loginItem.registerItem();
        else
            m_services.loginItem.unregisterItem();
    } catch (const std::exception &error) {
        Console::print(std::string("Failed to set launch at login: ") + error.what());
    }
}
