#include "Views/SettingsTab.h"

QString settingsTabTitle(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("General");
    case SettingsTab::screen:
        return QStringLiteral("Screen");
    case SettingsTab::audio:
        return QStringLiteral("Audio");
    case SettingsTab::meetings:
        return QStringLiteral("Meetings");
    case SettingsTab::storage:
        return QStringLiteral("Storage");
    }
    return QStringLiteral("General");
}
