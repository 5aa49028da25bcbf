#pragma once

#include <QObject>

#include <mutex>
#include <set>
#include <string>

class UserDefaults;

// The user's choice of applications that are never recorded and the switch that
// skips private browser windows. The settings window reads and changes the fields on
// the main thread; the capture path reads copies of them, kept under a lock of their
// own, from its own thread.
class ExclusionManager : public QObject
{
    Q_OBJECT

public:
    static ExclusionManager &shared();
    explicit ExclusionManager(UserDefaults &defaults);

    // Main thread.
    const std::set<std::string> &excludedBundleIds() const { return m_excludedBundleIds; }
    void setExcludedBundleIds(std::set<std::string> bundleIds);
    bool privateBrowsingEnabled() const { return m_privateBrowsingEnabled; }
    void setPrivateBrowsingEnabled(bool enabled);
    void toggleExclusion(const std::string &bundleId);

    // Any thread.
    bool isExcluded(const std::string &bundleId) const;
    // Whether any application is excluded.
    bool hasExclusions() const;
    bool privateBrowsingDetectionEnabled() const;

signals:
    void excludedBundleIdsChanged();
    void privateBrowsingEnabledChanged(bool enabled);

private:
    void saveExcludedApps();

    UserDefaults &m_defaults;
    mutable std::mutex m_lock; // guards the two snapshots
    std::set<std::string> m_excludedSnapshot;
    bool m_privateBrowsingSnapshot = true;
    std::set<std::string> m_excludedBundleIds;
    bool m_privateBrowsingEnabled = true;
};
