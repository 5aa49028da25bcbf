#pragma once

#include "Views/SettingsTab.h"

#include <QToolButton>

// One button of the settings window's tab bar: the tab's symbol above its
// title, tinted in the accent colour while its tab is the selected one.
class SettingsTabButton : public QToolButton
{
public:
    explicit SettingsTabButton(SettingsTab tab, QWidget *parent = nullptr);

    SettingsTab tab() const { return m_tab; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

private:
    SettingsTab m_tab;
    bool m_selected = false;
};
