#pragma once

#include "App/InstalledApp.h"

#include <QAbstractListModel>
#include <QString>

#include <vector>

class ExclusionManager;
class InstalledAppsProvider;

// The installed applications whose names hold the search text, in the
// provider's order, each checked when it is excluded from capture. The filter
// is worked out again from the whole list on every change of the text or the
// list.
class AppExclusionListModel : public QAbstractListModel
{
public:
    static constexpr int bundleIdRole = Qt::UserRole + 1;

    AppExclusionListModel(InstalledAppsProvider &apps, ExclusionManager &exclusions, QObject *parent = nullptr);

    void setSearchText(const QString &text);
    const QString &searchText() const { return m_searchText; }

    const InstalledApp &app(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    void reloadApps();
    void refilter();

    InstalledAppsProvider &m_apps;
    ExclusionManager &m_exclusions;
    QString m_searchText;
    std::vector<QString> m_names;  // the provider's names, converted once per list
    std::vector<std::size_t> m_rows; // indexes into the provider's list
};
