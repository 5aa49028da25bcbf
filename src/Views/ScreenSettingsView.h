#pragma once

#include "Views/SettingsServices.h"

#include <QWidget>

class AppExclusionListModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;

// The Screen page: the applications left out of capture, picked from the
// installed ones with a search field, and the switch that skips private browser
// windows. Both settings persist themselves in the exclusion settings; the
// page's own state is the search text, empty each time the page is made.
class ScreenSettingsView : public QWidget
{
public:
    explicit ScreenSettingsView(const SettingsServices &services, QWidget *parent = nullptr);

    QLineEdit *searchField() const { return m_search; }
    QListView *appList() const { return m_list; }
    AppExclusionListModel *appListModel() const { return m_model; }
    // The spinner row while a scan runs, else the list.
    QWidget *loadingRow() const { return m_loading; }
    QLabel *excludedCountLabel() const { return m_count; }
    QCheckBox *privateBrowsingBox() const { return m_privateBrowsing; }
    QPushButton *limitationsLink() const { return m_limitationsLink; }
    QPushButton *browsersLink() const { return m_browsersLink; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeBanner(QWidget *parent);
    QWidget *makeExclusionSection(QWidget *parent);
    QWidget *makePrivateBrowsingSection(QWidget *parent);
    void updateLoading();
    void updateCount();

    const SettingsServices &m_services;
    AppExclusionListModel *m_model = nullptr;
    QLineEdit *m_search = nullptr;
    QStackedWidget *m_listOrLoading = nullptr;
    QWidget *m_loading = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_count = nullptr;
    QCheckBox *m_privateBrowsing = nullptr;
    QPushButton *m_limitationsLink = nullptr;
    QPushButton *m_browsersLink = nullptr;
};
