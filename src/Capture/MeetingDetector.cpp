#include "Capture/MeetingDetector.h"

#include "Capture/LogFormat.h"
#include "Platform/Core/Console.h"
#include "Platform/Services/X11Workspace.h"

#include <QRegularExpression>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <array>

namespace {

constexpr const char *kCategory = "MeetingDetector";

// Unicode-aware like the desktop's own matching: \d, \s and case folding cover
// all scripts, not ASCII only.
QRegularExpression compile(const std::string &pattern, QRegularExpression::PatternOptions options = {})
{
    QRegularExpression expression(QString::fromStdString(pattern),
                                  options | QRegularExpression::UseUnicodePropertiesOption);
    if (expression.isValid())
        expression.optimize();
    return expression;
}

// A table entry's title patterns, compiled once; a pattern that does not compile stays invalid and is skipped.
const std::vector<QRegularExpression> &titleExpressions(const MeetingDetector::MeetingApp &app)
{
    static const auto compiled = [] {
        std::vector<std::vector<QRegularExpression>> all;
        for (const auto &entry : MeetingDetector::meetingApps()) {
            std::vector<QRegularExpression> expressions;
            for (const auto &pattern : entry.titlePatterns)
                expressions.push_back(compile(pattern, QRegularExpression::CaseInsensitiveOption));
            all.push_back(std::move(expressions));
        }
        return all;
    }();
    const auto &apps = MeetingDetector::meetingApps();
    return compiled[std::size_t(&app - apps.data())];
}

bool matchesAny(const MeetingDetector::MeetingApp &app, const QString &title)
{
    const auto &expressions = titleExpressions(app);
    return std::any_of(expressions.begin(), expressions.end(), [&](const QRegularExpression &expression) {
        return expression.isValid() && expression.match(title).hasMatch();
    });
}

const QRegularExpression &meetingCodeExpression()
{
    static const QRegularExpression expression = compile("[a-z]{3}-[a-z]{4}-[a-z]{3}");
    return expression;
}

const std::vector<QRegularExpression> &volatileTitlePatterns()
{
    static const auto expressions = [] {
        std::vector<QRegularExpression> compiled;
        for (const char *pattern : {
                 R"(^\(\d+\)\s*)",
                 R"(\s*[-–—|]\s*google chrome$)",
                 R"(\s*[-–—|]\s*chrome$)",
                 R"(\s*[-–—|]\s*safari$)",
                 R"(\s*[-–—|]\s*firefox$)",
                 R"(\s*[-–—|]\s*microsoft edge$)",
                 R"(\s*[-–—|]\s*camera and microphone recording)",
                 R"(\s*[-–—|]\s*camera recording)",
                 R"(\s*[-–—|]\s*microphone recording)",
                 R"(\s*[-–—|]\s*audio playing)",
                 R"(\s*[-–—|]?\s*\d+\s*participants?)",
                 R"(\s+is presenting)",
             })
            compiled.push_back(compile(pattern));
        return compiled;
    }();
    return expressions;
}

bool contains(const std::string &text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

bool startsWith(const std::string &text, std::string_view prefix)
{
    return text.rfind(prefix, 0) == 0;
}

void removeAll(std::string &text, std::string_view part)
{
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
}

std::string trimmed(const std::string &text, std::string_view characters)
{
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// A title that looks like a Google Meet page, for the name "Google Meet" or a new page.
std::optional<bool> googleMeetRule(const std::string &title)
{
    if (!startsWith(title, "Meet -") && !startsWith(title, "Meet – ") && !startsWith(title, "Meet — "))
        return std::nullopt;
    if (meetingCodeExpression().match(QString::fromStdString(title)).hasMatch())
        return true;
    std::string rest = title;
    for (std::string_view part : {"Meet - ", "Meet – ", "Meet — ", " - Google Chrome", " - Chrome", " - Safari",
                                  " - Firefox", " - Microsoft Edge"})
        removeAll(rest, part);
    rest = trimmed(rest, " \t");
    if (!rest.empty() && rest != "Google Meet")
        return true;
    if (contains(title, "recording") || contains(title, "Audio playing") || contains(title, "presenting"))
        return true;
    return std::nullopt;
}

class QtDebounceTimer : public MeetingDetector::DebounceTimer
{
public:
    QtDebounceTimer(double seconds, std::function<void()> fire)
        : m_timer(std::make_unique<QTimer>())
    {
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), std::move(fire));
        m_timer->start(int(seconds * 1000));
    }
    ~QtDebounceTimer() override
    {
        // The timer may be dropped from inside its own signal: it goes once that returns.
        m_timer->stop();
        m_timer->disconnect();
        m_timer.release()->deleteLater();
    }

private:
    std::unique_ptr<QTimer> m_timer;
};

} // namespace

const std::vector<MeetingDetector::MeetingApp> &MeetingDetector::meetingApps()
{
    static const std::vector<MeetingApp> apps{
        {{"us.zoom.xos"}, {"Zoom Meeting", "Zoom Webinar", R"(\d+ participants?)"}, "Zoom", false},
        {{"com.microsoft.teams", "com.microsoft.teams2"},
         {"Call with ", R"(\| Meeting \|)", "is presenting", "Microsoft Teams meeting"},
         "Microsoft Teams",
         false},
        {{"com.apple.FaceTime"}, {".*"}, "FaceTime", false},
        {{"com.tinyspeck.slackmacgap"}, {"Huddle", "Call"}, "Slack", false},
        {{"com.cisco.webexmeetingsapp"}, {"Webex", "Meeting"}, "Webex", false},
    };
    return apps;
}

const std::vector<std::string> &MeetingDetector::browserBundleIds()
{
    static const std::vector<std::string> ids{"com.google.Chrome",   "com.apple.Safari",  "com.microsoft.edgemac",
                                              "org.mozilla.firefox", "com.brave.Browser", "com.operasoftware.Opera"};
    return ids;
}

MeetingDetector &MeetingDetector::shared()
{
    static MeetingDetector detector;
    return detector;
}

MeetingDetector::MeetingDetector(std::shared_ptr<Workspace> workspace, Clock &clock, TimerFactory timers)
    : m_workspace(workspace ? std::move(workspace) : std::make_shared<X11Workspace>()),
      m_clock(clock),
      m_timers(timers ? std::move(timers) : TimerFactory(&MeetingDetector::mainThreadTimer))
{
}

MeetingDetector::~MeetingDetector() = default;

std::unique_ptr<MeetingDetector::DebounceTimer> MeetingDetector::mainThreadTimer(double seconds,
                                                                                 std::function<void()> fire)
{
    return std::make_unique<QtDebounceTimer>(seconds, std::move(fire));
}

namespace {
bool isBrowser(const std::string &bundleId)
{
    const auto &browsers = MeetingDetector::browserBundleIds();
    return std::find(browsers.begin(), browsers.end(), bundleId) != browsers.end();
}

const MeetingDetector::MeetingApp *appFor(const std::string &bundleId)
{
    for (const auto &app : MeetingDetector::meetingApps())
        if (std::find(app.bundleIds.begin(), app.bundleIds.end(), bundleId) != app.bundleIds.end())
            return &app;
    return nullptr;
}

MeetingDetector::MeetingState meeting(const std::string &appName, const std::optional<std::string> &title,
                                      const std::string &bundleId)
{
    return MeetingDetector::MeetingState{true, appName, title, bundleId};
}
} // namespace

MeetingDetector::MeetingState MeetingDetector::checkForMeetingStart(const std::optional<std::string> &bundleId,
                                                                   const std::optional<std::string> &windowTitle)
{
    if (!bundleId)
        return {};
    if (const MeetingApp *app = appFor(*bundleId)) {
        if (app->name == "FaceTime")
            return meeting(app->name, windowTitle, *bundleId);
        if (windowTitle && matchesAny(*app, QString::fromStdString(*windowTitle)))
            return meeting(app->name, windowTitle, *bundleId);
    }
    if (!isBrowser(*bundleId))
        return {};
    if (!windowTitle) {
        Console::print("MeetingDetector: Browser window has no title");
        return {};
    }
    const std::string &title = *windowTitle;
    Console::print("MeetingDetector: Checking browser window title: \"" + title + "\"");
    if (!isMeetingTitle(title, std::nullopt))
        return {};
    std::string name = "Unknown Meeting";
    if (startsWith(title, "Meet -") || startsWith(title, "Meet –") || startsWith(title, "Meet —")
        || contains(title, "Google Meet"))
        name = "Google Meet";
    else if (contains(title, "Zoom"))
        name = "Zoom";
    else if (contains(title, "Microsoft Teams"))
        name = "Microsoft Teams";
    Console::print("MeetingDetector: Detected " + name + " from title");
    return meeting(name, title, *bundleId);
}

bool MeetingDetector::isMeetingTitle(const std::string &title, const std::optional<std::string> &appName)
{
    if (!appName || *appName == "Google Meet") {
        if (googleMeetRule(title).value_or(false))
            return true;
        if (appName)
            return false;
    }
    if (!appName || *appName == "Zoom") {
        if (contains(title, "Zoom Meeting"))
            return true;
        if (appName)
            return false;
    }
    if (!appName || *appName == "Microsoft Teams") {
        if (!contains(title, "Microsoft Teams"))
            return false;
        for (std::string_view marker : {"Call with ", "| Meeting |", "is presenting", "Microsoft Teams meeting",
                                        "Microsoft Teams - Camera", "Microsoft Teams - Audio"})
            if (contains(title, marker))
                return true;
        return false;
    }
    return false;
}

namespace {
std::vector<std::string> titlesOf(const std::vector<ClientWindow> &windows, const std::string &bundleId)
{
    std::vector<std::string> titles;
    for (const ClientWindow &window : windows)
        if (window.bundleIdentifier == bundleId && window.title && !window.title->empty())
            titles.push_back(*window.title);
    return titles;
}

bool anyWindowOf(const std::vector<ClientWindow> &windows, const std::string &bundleId)
{
    return std::any_of(windows.begin(), windows.end(),
                       [&](const ClientWindow &window) { return window.bundleIdentifier == bundleId; });
}

// Whether the application shows a window that its table entry calls a meeting.
bool hasMeetingWindow(const std::vector<std::string> &titles, const std::string &bundleId, const std::string &appName)
{
    if (appName == "FaceTime")
        return !titles.empty();
    const MeetingDetector::MeetingApp *app = appFor(bundleId);
    if (!app)
        return false;
    return std::any_of(titles.begin(), titles.end(),
                       [&](const std::string &title) { return matchesAny(*app, QString::fromStdString(title)); });
}
} // namespace

std::vector<std::string> MeetingDetector::getWindowTitles(const std::string &bundleId)
{
    return titlesOf(m_workspace->clientWindows(), bundleId);
}

bool MeetingDetector::isAppRunning(const std::string &bundleId)
{
    return anyWindowOf(m_workspace->clientWindows(), bundleId);
}

bool MeetingDetector::isPresent(const std::optional<MeetingState> &meeting)
{
    if (!meeting || !meeting->bundleId)
        return false;
    const std::string &bundleId = *meeting->bundleId;
    if (!isBrowser(bundleId) && !meeting->appName)
        return false;
    // One listing of the desktop's windows serves every question of the check.
    const std::vector<ClientWindow> windows = m_workspace->clientWindows();
    const std::vector<std::string> titles = titlesOf(windows, bundleId);
    if (isBrowser(bundleId))
        return std::any_of(titles.begin(), titles.end(),
                           [&](const std::string &title) { return isMeetingTitle(title, meeting->appName); });
    return anyWindowOf(windows, bundleId) && hasMeetingWindow(titles, bundleId, *meeting->appName);
}

bool MeetingDetector::checkMeetingStillActive()
{
    return isPresent(m_trackedMeeting);
}

std::optional<std::string> MeetingDetector::meetingCode(const MeetingState &state) const
{
    if (!state.meetingTitle)
        return std::nullopt;
    const auto match = meetingCodeExpression().match(QString::fromStdString(*state.meetingTitle));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0).toStdString();
}

std::string MeetingDetector::normalizedTitle(const MeetingState &state) const
{
    QString title = QString::fromStdString(state.meetingTitle.value_or("")).toLower();
    for (const QRegularExpression &expression : volatileTitlePatterns())
        title.remove(expression);
    static const QString edges = QStringLiteral(" \t-–—|");
    qsizetype first = 0;
    qsizetype last = title.size();
    while (first < last && edges.contains(title[first]))
        ++first;
    while (last > first && edges.contains(title[last - 1]))
        --last;
    return title.mid(first, last - first).toStdString();
}

std::optional<std::string> MeetingDetector::meetingKey(const MeetingState &state) const
{
    if (!state.isInMeeting)
        return std::nullopt;
    if (auto code = meetingCode(state))
        return "code:" + *code;
    return state.bundleId.value_or("?") + "|" + normalizedTitle(state);
}

void MeetingDetector::suppressCurrentMeeting()
{
    const std::optional<MeetingState> meeting = m_trackedMeeting ? m_trackedMeeting : m_lastTrackedMeeting;
    if (!meeting) {
        Console::log(kCategory, "Manual stop but no meeting to suppress — auto-record may restart");
        return;
    }
    m_suppressedMeeting = meeting;
    m_suppressedAt = m_clock.steadyNow();
    m_inactiveProbeCount = 0;
    Console::log(kCategory, "Suppressing auto-record for " + meeting->appName.value_or("?") + " meeting (key: "
                                + meetingKey(*meeting).value_or("?") + ")");
    stopTracking();
}

void MeetingDetector::clearSuppression()
{
    if (m_suppressedMeeting)
        Console::log(kCategory, "Cleared meeting suppression");
    m_suppressedMeeting.reset();
    m_suppressedAt.reset();
    m_inactiveProbeCount = 0;
}

bool MeetingDetector::isWithinCooldown() const
{
    return m_suppressedAt
        && m_clock.steadyNow() - *m_suppressedAt < std::chrono::duration<double>(suppressionCooldown);
}

bool MeetingDetector::isSuppressed(const MeetingState &state) const
{
    if (!m_suppressedMeeting || !state.isInMeeting)
        return false;
    if (m_suppressedMeeting->bundleId != state.bundleId)
        return false;
    const auto suppressedCode = meetingCode(*m_suppressedMeeting);
    const auto code = meetingCode(state);
    if (suppressedCode && code && *suppressedCode != *code)
        return false;
    if (isWithinCooldown())
        return true;
    return normalizedTitle(*m_suppressedMeeting) == normalizedTitle(state);
}

bool MeetingDetector::noteSuppressedMeetingProbe()
{
    if (!m_suppressedMeeting)
        return false;
    if (isPresent(m_suppressedMeeting)) {
        m_inactiveProbeCount = 0;
        return false;
    }
    ++m_inactiveProbeCount;
    if (isWithinCooldown())
        return false;
    if (m_inactiveProbeCount >= requiredInactiveProbes)
        return true;
    Console::log(kCategory, formatted("Suppressed meeting looked inactive (%d/%d) — holding suppression",
                                      m_inactiveProbeCount, requiredInactiveProbes));
    return false;
}

void MeetingDetector::startTracking(const MeetingState &meeting)
{
    m_trackedMeeting = meeting;
    m_lastTrackedMeeting = meeting;
    m_stopDebounceTimer.reset();
    Console::print("MeetingDetector: Started tracking " + meeting.appName.value_or("Unknown") + " meeting");
}

void MeetingDetector::stopTracking()
{
    if (m_trackedMeeting)
        Console::print("MeetingDetector: Stopped tracking " + m_trackedMeeting->appName.value_or("Unknown")
                       + " meeting");
    m_trackedMeeting.reset();
    m_stopDebounceTimer.reset();
}

bool MeetingDetector::shouldStopRecording(std::function<void()> onStop)
{
    if (checkMeetingStillActive()) {
        m_stopDebounceTimer.reset();
        return false;
    }
    if (m_stopDebounceTimer)
        return false;
    Console::print(formatted("MeetingDetector: Meeting window not found, starting %.1fs debounce", stopDebounceSeconds));
    // The timer belongs to the detector, so it never outlives it; the action is held by the timer.
    m_stopDebounceTimer = m_timers(stopDebounceSeconds, [this, onStop = std::move(onStop)] { debounceFired(onStop); });
    return false;
}

void MeetingDetector::debounceFired(const std::function<void()> &onStop)
{
    // Dropped first, so that a later tick may arm a new timer; it is freed once
    // this call (which runs inside it) has returned.
    std::unique_ptr<DebounceTimer> firing = std::move(m_stopDebounceTimer);
    const std::function<void()> action = onStop;
    if (checkMeetingStillActive()) {
        Console::print("MeetingDetector: Meeting reappeared during debounce, canceling stop");
        return;
    }
    Console::print("MeetingDetector: Debounce complete, stopping recording");
    if (action)
        action();
    stopTracking();
}
