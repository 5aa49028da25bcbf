#include "Platform/Core/FolderWatcher.h"

#include <QStringList>

#include <utility>

FolderWatcher::FolderWatcher(std::function<void()> onChange)
{
    QObject::connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_watcher,
                     [onChange = std::move(onChange)] { onChange(); });
}

bool FolderWatcher::watch(const std::vector<std::filesystem::path> &folders)
{
    QStringList wanted;
    for (const std::filesystem::path &folder : folders)
        wanted.append(QString::fromStdString(folder.string()));
    const QStringList watched = m_watcher.directories();
    QStringList gone;
    for (const QString &path : watched) {
        if (!wanted.contains(path))
            gone.append(path);
    }
    if (!gone.isEmpty())
        m_watcher.removePaths(gone);
    QStringList added;
    for (const QString &path : wanted) {
        if (!watched.contains(path))
            added.append(path);
    }
    if (added.isEmpty())
        return false;
    // addPaths() answers the paths it could not watch.
    return m_watcher.addPaths(added).size() < added.size();
}
