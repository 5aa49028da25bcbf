#include "App/InstalledAppsProvider.h"

#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/AppIdentifiers.h"
#include "Platform/Services/DesktopEntry.h"

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace {

// Whether a name on the way below the applications folder is hidden.
bool isHidden(const std::filesystem::path &relative)
{
    for (const std::filesystem::path &part : relative) {
        const std::string name = part.string();
        if (!name.empty() && name.front() == '.')
            return true;
    }
    return false;
}

} // namespace

InstalledAppsProvider &InstalledAppsProvider::shared()
{
    static InstalledAppsProvider *provider = new InstalledAppsProvider; // lives as long as the process
    return *provider;
}

InstalledAppsProvider::InstalledAppsProvider(QObject *parent) : QObject(parent) {}

void InstalledAppsProvider::setInstalledApps(std::vector<InstalledApp> apps)
{
    m_installedApps = std::move(apps);
    emit installedAppsChanged();
}

void InstalledAppsProvider::setIsLoading(bool loading)
{
    m_isLoading = loading;
    emit isLoadingChanged();
}

void InstalledAppsProvider::loadApps()
{
    if (m_isLoading)
        return;
    setIsLoading(true);
    QPointer<InstalledAppsProvider> self(this);
    m_scanner.submit([self] {
        std::vector<FoundApp> found = scanForApps();
        QueuedCall::postToApplication([self, found = std::move(found)] {
            if (!self)
                return;
            std::vector<InstalledApp> apps;
            apps.reserve(found.size());
            for (const FoundApp &app : found)
                apps.push_back(InstalledApp{app.bundleId, app.name, iconFor(app.icon)});
            self->setInstalledApps(std::move(apps));
            self->setIsLoading(false);
        });
    });
}

std::vector<InstalledAppsProvider::FoundApp> InstalledAppsProvider::scanForApps()
{
    std::vector<FoundApp> apps;
    std::set<std::string> seenBundleIds;
    // Most important folder first: the user's own entries override the system's.
    // A folder that could not be looked into leaves its applications out of
    // this scan only; the next scan looks again.
    const AppIdentifiers::DesktopEntryFiles files =
        AppIdentifiers::desktopEntryFiles(AppIdentifiers::applicationDirectories());
    for (const AppIdentifiers::DesktopEntryFile &file : files.files) {
        if (isHidden(file.path.lexically_relative(file.folder)))
            continue;
        if (auto app = extractAppInfo(file.path, file.folder, seenBundleIds))
            apps.push_back(std::move(*app));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(apps.begin(), apps.end(), [&collator](const FoundApp &a, const FoundApp &b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    return apps;
}

std::optional<InstalledAppsProvider::FoundApp> InstalledAppsProvider::extractAppInfo(
    const std::filesystem::path &file, const std::filesystem::path &folder, std::set<std::string> &seenBundleIds)
{
    const std::optional<DesktopEntry> entry = DesktopEntry::read(file);
    if (!entry || entry->type != "Application")
        return std::nullopt;
    // The identifier capture reports for the same application: the well-known
    // ones by the shared table, any other by its desktop-entry id.
    const std::string desktopId = DesktopEntry::idFor(file, folder);
    const auto known = AppIdentifiers::known(desktopId, entry->startupWMClass);
    std::string bundleId = known ? known->bundleIdentifier : desktopId;
    if (bundleId.empty() || !seenBundleIds.insert(bundleId).second)
        return std::nullopt;
    // A hidden entry counts as deleted and one kept out of menus is no application
    // the user picks; both still mask entries of the same id further down.
    if (entry->hidden || entry->noDisplay)
        return std::nullopt;
    if (bundleId == AppIdentifiers::lumora)
        return std::nullopt;
    std::string name = entry->name ? *entry->name : file.stem().string();
    return FoundApp{std::move(bundleId), std::move(name), entry->icon};
}

QIcon InstalledAppsProvider::iconFor(const std::string &icon)
{
    const QString key = QString::fromStdString(icon);
    if (std::filesystem::path(icon).is_absolute()) {
        QIcon fromFile(key);
        if (!fromFile.availableSizes().isEmpty() || !fromFile.pixmap(InstalledApp::iconSize).isNull())
            return fromFile;
    } else if (!key.isEmpty()) {
        QIcon themed = QIcon::fromTheme(key);
        // Some entries name a theme icon with its file extension.
        if (themed.isNull() && (key.endsWith(".png") || key.endsWith(".svg") || key.endsWith(".xpm")))
            themed = QIcon::fromTheme(key.left(key.size() - 4));
        if (!themed.isNull())
            return themed;
    }
    return QIcon::fromTheme(QStringLiteral("application-x-executable"));
}
