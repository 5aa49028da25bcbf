#include "Views/SettingsView.h"

#include "Views/AudioSettingsView.h"
#include "Views/GeneralSettingsView.h"
#include "Views/MeetingsSettingsView.h"
#include "Views/PopoverStyle.h"
#include "Views/ScreenSettingsView.h"
#include "Views/SettingsTabButton.h"
#include "Views/StorageSettingsView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

SettingsView::SettingsView(SettingsTab selectedTab, const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services), m_selectedTab(selectedTab)
{
    setFixedSize(fixedSize);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto *bar = new QWidget(this);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(4);
    row->addStretch(1);
    for (SettingsTab tab : allSettingsTabs) {
        auto *button = new SettingsTabButton(tab, bar);
        connect(button, &QToolButton::clicked, this, [this, tab] { selectTab(tab); });
        m_buttons.push_back(button);
        row->addWidget(button);
    }
    row->addStretch(1);
    m_layout->addWidget(bar);
    m_layout->addWidget(PopoverStyle::divider(this));
    m_page = makePage(m_selectedTab);
    m_layout->addWidget(m_page, 1);
    for (SettingsTabButton *button : m_buttons)
        button->setSelected(button->tab() == m_selectedTab);
}

SettingsTabButton *SettingsView::tabButton(SettingsTab tab) const
{
    return m_buttons[std::size_t(tab)];
}

void SettingsView::selectTab(SettingsTab tab)
{
    m_selectedTab = tab;
    for (SettingsTabButton *button : m_buttons)
        button->setSelected(button->tab() == tab);
    QWidget *page = makePage(tab);
    m_layout->replaceWidget(m_page, page);
    delete m_page;
    m_page = page;
    m_page->show();
}

QWidget *SettingsView::makePage(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general:
        return new GeneralSettingsView(m_services, this);
    case SettingsTab::screen:
        return new ScreenSettingsView(m_services, this);
    case SettingsTab::audio:
        return new AudioSettingsView(m_services, this);
    case SettingsTab::meetings:
        return new MeetingsSettingsView(m_services, this);
    case SettingsTab::storage:
        return new StorageSettingsView(m_services, this);
    }
    return new QWidget(this);
}
