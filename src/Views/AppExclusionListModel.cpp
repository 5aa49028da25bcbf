#include "Views/AppExclusionListModel.h"

#include "App/InstalledAppsProvider.h"
#include "Capture/ExclusionManager.h"

AppExclusionListModel::AppExclusionListModel(InstalledAppsProvider &apps, ExclusionManager &exclusions,
                                             QObject *parent)
    : QAbstractListModel(parent), m_apps(apps), m_exclusions(exclusions)
{
    connect(&m_apps, &InstalledAppsProvider::installedAppsChanged, this, [this] {
        beginResetModel();
        reloadApps();
        endResetModel();
    });
    connect(&m_exclusions, &ExclusionManager::excludedBundleIdsChanged, this, [this] {
        if (!m_rows.empty())
            emit dataChanged(index(0), index(int(m_rows.size()) - 1), {Qt::CheckStateRole});
    });
    reloadApps();
}

void AppExclusionListModel::reloadApps()
{
    m_names.clear();
    m_names.reserve(m_apps.installedApps().size());
    for (const InstalledApp &app : m_apps.installedApps())
        m_names.push_back(QString::fromStdString(app.name));
    refilter();
}

void AppExclusionListModel::setSearchText(const QString &text)
{
    if (text == m_searchText)
        return;
    beginResetModel();
    m_searchText = text;
    refilter();
    endResetModel();
}

void AppExclusionListModel::refilter()
{
    m_rows.clear();
    m_rows.reserve(m_names.size());
    // Names only, case ignored, the text taken as typed (blanks included).
    for (std::size_t i = 0; i < m_names.size(); ++i)
        if (m_searchText.isEmpty() || m_names[i].contains(m_searchText, Qt::CaseInsensitive))
            m_rows.push_back(i);
}

const InstalledApp &AppExclusionListModel::app(int row) const
{
    return m_apps.installedApps()[m_rows[std::size_t(row)]];
}

int AppExclusionListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant AppExclusionListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const InstalledApp &shown = app(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return m_names[m_rows[std::size_t(index.row())]];
    case Qt::DecorationRole:
        return shown.icon;
    case Qt::CheckStateRole:
        return m_exclusions.excludedBundleIds().count(shown.bundleId) ? Qt::Checked : Qt::Unchecked;
    case bundleIdRole:
        return QString::fromStdString(shown.bundleId);
    default:
        return {};
    }
}
