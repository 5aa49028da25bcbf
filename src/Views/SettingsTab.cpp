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

const char *settingsTabSymbol(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general:
        return "gearshape";
    case SettingsTab::screen:
        return "display";
    case SettingsTab::audio:
        return "waveform";
    case SettingsTab::meetings:
        return "video";
    case SettingsTab::storage:
        return "externaldrive";
    }
    return "gearshape";
}
