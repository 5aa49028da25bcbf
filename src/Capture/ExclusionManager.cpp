#include "Capture/ExclusionManager.h"

#include "Platform/Core/UserDefaults.h"

#include <nlohmann/json.hpp>

namespace {
constexpr const char *excludedAppsKey = "excludedApps";
constexpr const char *privateBrowsingEnabledKey = "privateBrowsingEnabled";
} // namespace

ExclusionManager &ExclusionManager::shared()
{
    static ExclusionManager manager(UserDefaults::standard());
    return manager;
}

ExclusionManager::ExclusionManager(UserDefaults &defaults) : m_defaults(defaults)
{
    // An unreadable stored set counts as empty and stays as it is until the next change.
    if (const auto stored = defaults.data(excludedAppsKey)) {
        const nlohmann::json json = nlohmann::json::parse(stored->begin(), stored->end(), nullptr, false);
        if (json.is_array()) {
            std::set<std::string> ids;
            bool allStrings = true;
            for (const nlohmann::json &item : json) {
                allStrings = allStrings && item.is_string();
                if (item.is_string())
                    ids.insert(item.get<std::string>());
            }
            if (allStrings)
                m_excludedBundleIds = std::move(ids);
        }
    }
    m_privateBrowsingEnabled = defaults.boolValue(privateBrowsingEnabledKey, true);
    m_excludedSnapshot = m_excludedBundleIds;
    m_privateBrowsingSnapshot = m_privateBrowsingEnabled;
}

void ExclusionManager::setExcludedBundleIds(std::set<std::string> bundleIds)
{
    m_excludedBundleIds = std::move(bundleIds);
    emit excludedBundleIdsChanged();
    {
        std::lock_guard guard(m_lock);
        m_excludedSnapshot = m_excludedBundleIds;
    }
    saveExcludedApps();
}

void ExclusionManager::setPrivateBrowsingEnabled(bool enabled)
{
    m_privateBrowsingEnabled = enabled;
    emit privateBrowsingEnabledChanged(enabled);
    {
        std::lock_guard guard(m_lock);
        m_privateBrowsingSnapshot = enabled;
    }
    m_defaults.set(privateBrowsingEnabledKey, enabled);
}

void ExclusionManager::toggleExclusion(const std::string &bundleId)
{
    std::set<std::string> ids = m_excludedBundleIds;
    if (!ids.erase(bundleId))
        ids.insert(bundleId);
    setExcludedBundleIds(std::move(ids));
}

bool ExclusionManager::isExcluded(const std::string &bundleId) const
{
    std::lock_guard guard(m_lock);
    return m_excludedSnapshot.count(bundleId) > 0;
}

bool ExclusionManager::hasExclusions() const
{
    std::lock_guard guard(m_lock);
    return !m_excludedSnapshot.empty();
}

bool ExclusionManager::privateBrowsingDetectionEnabled() const
{
    std::lock_guard guard(m_lock);
    return m_privateBrowsingSnapshot;
}

void ExclusionManager::saveExcludedApps()
{
    std::string encoded;
    try {
        encoded = nlohmann::json(m_excludedBundleIds).dump();
    } catch (const nlohmann::json::exception &) {
        return;
    }
    m_defaults.set(excludedAppsKey, Bytes(encoded.begin(), encoded.end()));
}
