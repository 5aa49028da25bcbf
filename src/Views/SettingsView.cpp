#include "Views/SettingsView.h"

SettingsView::SettingsView(SettingsTab selectedTab, QWidget *parent) : QTabWidget(parent)
{
    for (SettingsTab tab : {SettingsTab::general, SettingsTab::screen, SettingsTab::audio, SettingsTab::meetings,
                            SettingsTab::storage})
        addTab(new QWidget(this), settingsTabTitle(tab));
    setCurrentIndex(int(selectedTab));
}
