#pragma once

#include "App/InstalledApp.h"
#include "Platform/Core/WorkerPool.h"

#include <QObject>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The applications installed on the machine, from the XDG desktop entries of the
// data folders, for choosing which applications capture leaves out. A scan runs
// in the background; its sorted list is published on the main thread.
class InstalledAppsProvider : public QObject
{
    Q_OBJECT
public:
    static InstalledAppsProvider &shared();
    explicit InstalledAppsProvider(QObject *parent = nullptr);

    // The last completed scan, sorted by name; replaced as a whole by each scan.
    const std::vector<InstalledApp> &installedApps() const { return m_installedApps; }
    void setInstalledApps(std::vector<InstalledApp> apps);
    // True from the start of a scan until its list is published.
    bool isLoading() const { return m_isLoading; }
    void setIsLoading(bool loading);

    // Main thread. Starts a scan unless one is running; the list arrives later.
    void loadApps();

signals:
    void installedAppsChanged();
    void isLoadingChanged();

private:
    // What the background scan finds; icons are made on the main thread, where
    // the icon theme may be used.
    struct FoundApp
    {
        std::string bundleId;
        std::string name;
        std::string icon;
    };

    static std::vector<FoundApp> scanForApps();
    static std::optional<FoundApp> extractAppInfo(const std::filesystem::path &file,
                                                  const std::filesystem::path &folder,
                                                  std::set<std::string> &seenBundleIds);
    static QIcon iconFor(const std::string &icon);

    std::vector<InstalledApp> m_installedApps;
    bool m_isLoading = false;
    // The folder scan; declared last so that it is joined before the rest goes.
    WorkerPool m_scanner{1};
};
