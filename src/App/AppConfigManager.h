#pragma once

#include "App/AppUpdateStatus.h"
#include "App/BackendClient.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkerPool.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class Clock;
class QUrl;
class UserDefaults;

// Asks the maker's configuration service which version is newest and whether the
// running one must or may be updated or is suspended, keeps the last good answer in
// the user defaults and publishes the result as `status`. Lives on the main thread;
// the request itself runs on a worker the manager owns and its answer comes back
// here. Going away abandons a request under way and joins the worker.
class AppConfigManager : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        UserDefaults *defaults = nullptr;
        Clock *clock = nullptr;
        BackendClient client;
        // The running version; "" counts as "0.0".
        std::string currentVersion;
        // Hands an address to the default browser.
        std::function<void(const QUrl &)> openURL;
    };

    static constexpr const char *lastCheckTimestampKey = "app_config_last_check";
    static constexpr const char *cachedLatestVersionKey = "app_config_latest_version";
    static constexpr const char *cachedDownloadURLKey = "app_config_download_url";
    static constexpr const char *cachedReleaseNotesKey = "app_config_release_notes";
    static constexpr const char *cachedForceUpdateBelowKey = "app_config_force_update_below";
    static constexpr const char *cachedSuspendAllKey = "app_config_suspend_all";
    static constexpr const char *cachedSuspendMessageKey = "app_config_suspend_message";
    static constexpr double checkInterval = 21600;

    // The application's instance, created on first use on the main thread.
    static AppConfigManager &shared();
    static Environment standardEnvironment();

    explicit AppConfigManager(Environment environment, QObject *parent = nullptr);
    ~AppConfigManager() override;

    const AppUpdateStatus &status() const { return m_status; }
    const std::string &latestVersion() const { return m_latestVersion; }
    const std::string &downloadURL() const { return m_downloadURL; }
    const std::string &releaseNotes() const { return m_releaseNotes; }
    bool isChecking() const { return m_isChecking; }
    bool updateDismissed() const { return m_updateDismissed; }
    void setUpdateDismissed(bool dismissed);
    const std::string &currentVersion() const { return m_currentVersion; }
    // Whether the last check that ended got a good answer from the service.
    bool lastCheckAnswered() const { return m_lastCheckAnswered; }

    // Asks the service unless the last good answer is less than six hours old;
    // `done` runs on the main thread once the status is settled.
    void checkOnLaunch(std::function<void()> done = {});
    // Asks the service now; `done` runs on the main thread when the check has ended.
    void checkForUpdates(std::function<void()> done = {});
    // Opens the download address in the browser when it is an http or https address.
    void openDownloadURL();

    // The numeric value of a version text: the first three numbers weighted
    // 100000000, 10000 and 1; pieces that are not numbers are skipped.
    static __int128 versionValue(const std::string &version);
    // Negative, zero or positive as `a` is below, equal to or above `b`.
    static int compareVersions(const std::string &a, const std::string &b);

signals:
    void statusChanged();
    void isCheckingChanged(bool isChecking);
    void updateDismissedChanged(bool dismissed);
    // latestVersion, downloadURL or releaseNotes changed.
    void releaseDetailsChanged();
    // A check has ended and `status` holds its outcome.
    void checkFinished();

private:
    struct Outcome;
    struct RequestLink;

    void loadCachedState();
    void finishCheck(const Outcome &outcome, const std::function<void()> &done);
    void applyGoodAnswer(const nlohmann::json &answer);
    void setStatus(AppUpdateStatus status);
    void setIsChecking(bool checking);
    void setReleaseDetails(std::string latestVersion, std::string downloadURL, std::string releaseNotes);
    double secondsSince1970() const;

    Environment m_env;
    std::string m_currentVersion;
    AppUpdateStatus m_status;
    std::string m_latestVersion;
    std::string m_downloadURL;
    std::string m_releaseNotes;
    bool m_isChecking = false;
    bool m_updateDismissed = false;
    bool m_lastCheckAnswered = false;
    // Shared with requests still under way; tells them whether this object still lives.
    std::shared_ptr<RequestLink> m_link;
    StopSignal m_cancelRequests;
    WorkerPool m_requests{1}; // last: joined before the fields its requests use go
};
