#include "Capture/MeetingDetector.h"

#include "Capture/LogFormat.h"
#include "Platform/Console.h"

#include <QString>
#include <QTimer>

namespace {
constexpr const char *kCategory = "MeetingDetector";
constexpr std::chrono::seconds kSuppressionCooldown{90};
constexpr int kInactiveProbesToClear = 3;
constexpr double kStopDebounceSeconds = 5.0;

std::string normalisedTitle(const std::optional<std::string> &title)
{
    return QString::fromStdString(title.value_or("")).trimmed().toLower().toStdString();
}
} // namespace

MeetingDetector &MeetingDetector::shared()
{
    static MeetingDetector detector;
    return detector;
}

MeetingDetector::MeetingDetector(Clock &clock)
    : m_clock(clock)
{
}

MeetingDetector::~MeetingDetector() = default;

MeetingDetector::MeetingState MeetingDetector::checkForMeetingStart(const std::optional<std::string> &,
                                                                   const std::optional<std::string> &)
{
    return MeetingState{};
}

bool MeetingDetector::isMeetingWindowPresent(const MeetingState &) const
{
    return false;
}

bool MeetingDetector::isSuppressed(const MeetingState &state) const
{
    if (!m_suppressedMeeting || !state.isInMeeting || state.bundleId != m_suppressedMeeting->bundleId)
        return false;
    if (m_suppressedAt && m_clock.steadyNow() - *m_suppressedAt < kSuppressionCooldown)
        return true;
    return normalisedTitle(state.meetingTitle) == normalisedTitle(m_suppressedMeeting->meetingTitle);
}

bool MeetingDetector::noteSuppressedMeetingProbe()
{
    if (!m_suppressedMeeting)
        return false;
    if (isMeetingWindowPresent(*m_suppressedMeeting)) {
        m_inactiveProbes = 0;
        return false;
    }
    ++m_inactiveProbes;
    if (m_suppressedAt && m_clock.steadyNow() - *m_suppressedAt < kSuppressionCooldown)
        return false;
    if (m_inactiveProbes < kInactiveProbesToClear) {
        Console::log(kCategory, formatted("Suppressed meeting looked inactive (%d/%d) — holding suppression",
                                          m_inactiveProbes, kInactiveProbesToClear));
        return false;
    }
    return true;
}

void MeetingDetector::clearSuppression()
{
    const bool wasSuppressed = m_suppressedMeeting.has_value();
    m_suppressedMeeting.reset();
    m_suppressedAt.reset();
    m_inactiveProbes = 0;
    if (wasSuppressed)
        Console::log(kCategory, "Cleared meeting suppression");
}

void MeetingDetector::suppressCurrentMeeting()
{
    const std::optional<MeetingState> &meeting = m_trackedMeeting ? m_trackedMeeting : m_lastTrackedMeeting;
    if (!meeting) {
        Console::log(kCategory, "Manual stop but no meeting to suppress — auto-record may restart");
        return;
    }
    m_suppressedMeeting = meeting;
    m_suppressedAt = m_clock.steadyNow();
    m_inactiveProbes = 0;
    Console::log(kCategory, "Suppressed meeting " + meeting->appName.value_or("Unknown") + " after a manual stop");
}

void MeetingDetector::startTracking(const MeetingState &meeting)
{
    m_trackedMeeting = meeting;
    m_lastTrackedMeeting = meeting;
    m_debounce.reset();
    m_onStop = nullptr;
    Console::print("MeetingDetector: Started tracking " + meeting.appName.value_or("Unknown") + " meeting");
}

void MeetingDetector::stopTracking()
{
    m_debounce.reset();
    m_onStop = nullptr;
    if (!m_trackedMeeting)
        return;
    const std::string name = m_trackedMeeting->appName.value_or("Unknown");
    m_trackedMeeting.reset();
    Console::print("MeetingDetector: Stopped tracking " + name + " meeting");
}

bool MeetingDetector::shouldStopRecording(std::function<void()> onStop)
{
    if (m_trackedMeeting && isMeetingWindowPresent(*m_trackedMeeting)) {
        m_debounce.reset();
        m_onStop = nullptr;
        return false;
    }
    if (m_debounce)
        return false;
    Console::print(formatted("MeetingDetector: Meeting window not found, starting %.1fs debounce", kStopDebounceSeconds));
    m_onStop = std::move(onStop);
    m_debounce = std::make_unique<QTimer>();
    m_debounce->setSingleShot(true);
    QObject::connect(m_debounce.get(), &QTimer::timeout, m_debounce.get(), [this] { debounceFired(); });
    m_debounce->start(int(kStopDebounceSeconds * 1000));
    return false;
}

void MeetingDetector::debounceFired()
{
    // The timer is dropped later: this runs inside its own signal.
    if (auto timer = m_debounce.release())
        timer->deleteLater();
    if (m_trackedMeeting && isMeetingWindowPresent(*m_trackedMeeting)) {
        Console::print("MeetingDetector: Meeting reappeared during debounce, canceling stop");
        m_onStop = nullptr;
        return;
    }
    Console::print("MeetingDetector: Debounce complete, stopping recording");
    auto onStop = std::move(m_onStop);
    m_onStop = nullptr;
    if (onStop)
        onStop();
    stopTracking();
}
