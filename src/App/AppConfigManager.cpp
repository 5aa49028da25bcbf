#include "App/AppConfigManager.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/HttpClient.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr const char *configPath = "/v1/app/config";

// A member of the answer, taken only when it has the expected type.
std::optional<bool> booleanMember(const nlohmann::json &answer, const char *name)
{
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> textMember(const nlohmann::json &answer, const char *name)
{
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// One piece of a version as a signed 64-bit decimal: optional sign, then digits only.
std::optional<long long> versionPiece(std::string_view piece)
{
    const bool signed_ = !piece.empty() && (piece.front() == '+' || piece.front() == '-');
    const std::string_view digits = signed_ ? piece.substr(1) : piece;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // The minus sign stays in the parsed text so that the most negative value still fits.
    const std::string_view parsed = piece.front() == '-' ? piece : digits;
    long long value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

// Whether a failed exchange never got as far as the service: no network, no
// such host, nothing listening, or no answer in time. A time-out or a lost
// connection after the service began to answer is the service's own failure.
bool neverReached(const HttpError &error)
{
    switch (error.code()) {
    case HttpError::cannotFindHost:
    case HttpError::cannotConnectToHost:
        return true;
    case HttpError::timedOut:
    case HttpError::networkConnectionLost:
        return !error.answerBegan();
    default:
        return false;
    }
}

} // namespace

struct AppConfigManager::Outcome
{
    std::optional<nlohmann::json> answer;
    std::string error;
    bool unreachable = false; // the service was not reached at all
    bool answerBegan = false; // the service began to answer before the exchange failed
};

// A request under way holds this; the manager clears `manager` when it goes away,
// so an answer arriving later is dropped instead of reaching a destroyed object.
struct AppConfigManager::RequestLink
{
    std::mutex lock;
    AppConfigManager *manager = nullptr;
};

AppConfigManager &AppConfigManager::shared()
{
    // Owned by the application object; created on the main thread on first use.
    static AppConfigManager *const instance = new AppConfigManager(standardEnvironment(), QCoreApplication::instance());
    return *instance;
}

AppConfigManager::Environment AppConfigManager::standardEnvironment()
{
    Environment environment;
    environment.defaults = &UserDefaults::standard();
    environment.clock = &Clock::system();
    environment.client = BackendClient::shared();
    environment.currentVersion = LUMORA_SHORT_VERSION;
    environment.openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    return environment;
}

AppConfigManager::AppConfigManager(Environment environment, QObject *parent)
    : QObject(parent),
      m_env(std::move(environment)),
      m_currentVersion(m_env.currentVersion.empty() ? std::string("0.0") : m_env.currentVersion),
      m_link(std::make_shared<RequestLink>())
{
    m_link->manager = this;
    loadCachedState();
}

AppConfigManager::~AppConfigManager()
{
    {
        std::lock_guard guard(m_link->lock);
        m_link->manager = nullptr;
    }
    m_cancelRequests.request();
    m_requests.shutdown();
}

void AppConfigManager::setUpdateDismissed(bool dismissed)
{
    if (m_updateDismissed == dismissed)
        return;
    m_updateDismissed = dismissed;
    emit updateDismissedChanged(dismissed);
}

double AppConfigManager::secondsSince1970() const
{
    const auto sinceEpoch = m_env.clock->now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count();
}

void AppConfigManager::checkOnLaunch(std::function<void()> done)
{
    const double lastCheck = m_env.defaults->doubleValue(lastCheckTimestampKey, 0);
    // A clock set back gives a negative age, which counts as fresh.
    if (secondsSince1970() - lastCheck < checkInterval) {
        loadCachedState();
        if (done)
            done();
        return;
    }
    checkForUpdates(std::move(done));
}

void AppConfigManager::checkForUpdates(std::function<void()> done)
{
    setIsChecking(true);
    setStatus(AppUpdateStatus::checking());

    const nlohmann::json body = {{"version", m_currentVersion}};
    m_requests.submit([this, client = m_env.client, body, link = m_link, done = std::move(done)]() mutable {
        Outcome outcome;
        try {
            outcome.answer = client.post(configPath, body, &m_cancelRequests);
        } catch (const HttpError &error) {
            outcome.error = error.what();
            outcome.unreachable = neverReached(error);
            outcome.answerBegan = error.answerBegan();
        } catch (const std::exception &error) {
            outcome.error = error.what();
        }
        std::lock_guard guard(link->lock);
        if (AppConfigManager *manager = link->manager) {
            QueuedCall::post(manager, [manager, outcome = std::move(outcome), done = std::move(done)] {
                manager->finishCheck(outcome, done);
            });
        }
    });
}

void AppConfigManager::finishCheck(const Outcome &outcome, const std::function<void()> &done)
{
    m_lastCheckAnswered = outcome.answer && booleanMember(*outcome.answer, "ok") == true;
    if (!outcome.answer) {
        // Without a network this is how every start goes: nothing is wrong with Lumora.
        if (outcome.unreachable) {
            std::string_view cause = outcome.error;
            if (cause.ends_with('.'))
                cause.remove_suffix(1);
            Console::print("App config check: the update and availability service (" + m_env.client.baseURL +
                           ") could not be reached (" + std::string(cause) +
                           "); Lumora works offline and asks again at the next start.");
        } else if (outcome.answerBegan) {
            Console::print("App config check error: the update and availability service (" + m_env.client.baseURL +
                           ") began to answer, then: " + outcome.error);
        } else {
            Console::print("App config check error: " + outcome.error);
        }
        loadCachedState();
    } else if (booleanMember(*outcome.answer, "ok") != true) {
        loadCachedState();
    } else {
        applyGoodAnswer(*outcome.answer);
    }
    setIsChecking(false);
    emit checkFinished();
    if (done)
        done();
}

void AppConfigManager::applyGoodAnswer(const nlohmann::json &answer)
{
    const bool updateAvailable = booleanMember(answer, "update_available").value_or(false);
    const bool forceUpdate = booleanMember(answer, "force_update").value_or(false);
    const std::string latestVersion = textMember(answer, "latest_version").value_or("0.0");
    const std::string downloadURL = textMember(answer, "download_url").value_or("");
    const std::string releaseNotes = textMember(answer, "release_notes").value_or("");
    const std::string forceUpdateBelow = textMember(answer, "force_update_below").value_or("0.0");
    const bool suspendAll = booleanMember(answer, "suspend_all").value_or(false);
    const std::string suspendMessage = textMember(answer, "suspend_message").value_or("");

    UserDefaults &defaults = *m_env.defaults;
    defaults.set(lastCheckTimestampKey, secondsSince1970());
    defaults.set(cachedLatestVersionKey, latestVersion);
    defaults.set(cachedDownloadURLKey, downloadURL);
    defaults.set(cachedReleaseNotesKey, releaseNotes);
    defaults.set(cachedForceUpdateBelowKey, forceUpdateBelow);
    defaults.set(cachedSuspendAllKey, suspendAll);
    defaults.set(cachedSuspendMessageKey, suspendMessage);

    setReleaseDetails(latestVersion, downloadURL, releaseNotes);

    // The answer's flags decide alone; no versions are compared here.
    if (suspendAll) {
        setStatus(AppUpdateStatus::suspended(
            suspendMessage.empty() ? "Lumora is temporarily unavailable. Please try again later." : suspendMessage));
    } else if (forceUpdate) {
        setStatus(AppUpdateStatus::forceUpdate(latestVersion, downloadURL,
                                               "A critical update is required to continue using Lumora."));
    } else if (updateAvailable) {
        setStatus(AppUpdateStatus::updateAvailable(latestVersion, downloadURL, releaseNotes));
    } else {
        setStatus(AppUpdateStatus::upToDate());
    }
}

void AppConfigManager::loadCachedState()
{
    const UserDefaults &defaults = *m_env.defaults;
    setReleaseDetails(defaults.string(cachedLatestVersionKey).value_or(""),
                      defaults.string(cachedDownloadURLKey).value_or(""),
                      defaults.string(cachedReleaseNotesKey).value_or(""));
    const std::string threshold = defaults.string(cachedForceUpdateBelowKey).value_or("0.0");
    const bool suspendAll = defaults.boolValue(cachedSuspendAllKey, false);
    const std::string suspendMessage = defaults.string(cachedSuspendMessageKey).value_or("");

    // The cache keeps no update flags: a forced update comes from the threshold
    // and an available one from comparing versions.
    if (suspendAll) {
        setStatus(AppUpdateStatus::suspended(suspendMessage.empty() ? "Lumora is temporarily unavailable." : suspendMessage));
    } else if (!threshold.empty() && compareVersions(m_currentVersion, threshold) < 0) {
        setStatus(AppUpdateStatus::forceUpdate(m_latestVersion, m_downloadURL, "A critical update is required."));
    } else if (!m_latestVersion.empty() && compareVersions(m_currentVersion, m_latestVersion) < 0) {
        setStatus(AppUpdateStatus::updateAvailable(m_latestVersion, m_downloadURL, m_releaseNotes));
    } else {
        setStatus(AppUpdateStatus::upToDate());
    }
}

void AppConfigManager::openDownloadURL()
{
    if (m_downloadURL.empty() || !m_env.openURL)
        return;
    const QUrl url(QString::fromStdString(m_downloadURL), QUrl::StrictMode);
    // Only web addresses go to the browser: the text comes from outside the program.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return;
    m_env.openURL(url);
}

__int128 AppConfigManager::versionValue(const std::string &version)
{
    std::vector<long long> numbers;
    size_t start = 0;
    while (start <= version.size() && numbers.size() < 3) {
        size_t end = version.find('.', start);
        if (end == std::string::npos)
            end = version.size();
        const std::string_view piece(version.data() + start, end - start);
        if (!piece.empty()) {
            if (const auto number = versionPiece(piece))
                numbers.push_back(*number);
        }
        start = end + 1;
    }
    numbers.resize(3, 0);
    // 128 bits hold every weighted sum of three 64-bit numbers exactly.
    return static_cast<__int128>(numbers[0]) * 100000000 + static_cast<__int128>(numbers[1]) * 10000 + numbers[2];
}

int AppConfigManager::compareVersions(const std::string &a, const std::string &b)
{
    const __int128 left = versionValue(a);
    const __int128 right = versionValue(b);
    return left < right ? -1 : (left > right ? 1 : 0);
}

void AppConfigManager::setStatus(AppUpdateStatus status)
{
    if (m_status == status)
        return;
    m_status = std::move(status);
    emit statusChanged();
}

void AppConfigManager::setIsChecking(bool checking)
{
    if (m_isChecking == checking)
        return;
    m_isChecking = checking;
    emit isCheckingChanged(checking);
}

void AppConfigManager::setReleaseDetails(std::string latestVersion, std::string downloadURL, std::string releaseNotes)
{
    if (m_latestVersion == latestVersion && m_downloadURL == downloadURL && m_releaseNotes == releaseNotes)
        return;
    m_latestVersion = std::move(latestVersion);
    m_downloadURL = std::move(downloadURL);
    m_releaseNotes = std::move(releaseNotes);
    emit releaseDetailsChanged();
}
