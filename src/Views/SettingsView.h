#pragma once

#include "Views/SettingsServices.h"
#include "Views/SettingsTab.h"

#include <QWidget>

#include <vector>

class QVBoxLayout;
class SettingsTabButton;

// The settings window's content, 700 x 580: the tab bar, a divider and the
// selected tab's page. A page is made anew each time its tab is chosen, so its
// own state (a search text) starts over; the tab changes only through the bar.
class SettingsView : public QWidget
{
public:
    static constexpr QSize fixedSize{700, 580};

    SettingsView(SettingsTab selectedTab, const SettingsServices &services, QWidget *parent = nullptr);

    SettingsTab selectedTab() const { return m_selectedTab; }
    void selectTab(SettingsTab tab);

    SettingsTabButton *tabButton(SettingsTab tab) const;
    QWidget *page() const { return m_page; }

private:
    QWidget *makePage(SettingsTab tab);

    const SettingsServices &m_services;
    SettingsTab m_selectedTab;
    std::vector<SettingsTabButton *> m_buttons;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_page = nullptr;
};
