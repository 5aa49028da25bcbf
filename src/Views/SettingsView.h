#pragma once

#include "Views/SettingsTab.h"

#include <QTabWidget>

// The settings window's root view with one page per tab. This small form holds
// the tabs only; their settings are not part of it yet.
class SettingsView : public QTabWidget
{
public:
    explicit SettingsView(SettingsTab selectedTab, QWidget *parent = nullptr);
};
