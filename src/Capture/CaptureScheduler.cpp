#include "Capture/CaptureScheduler.h"

#include "Storage/TimeFormatting.h"

#include "Capture/FrameProcessor.h"
#include "Capture/LogFormat.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/AppIdentifiers.h"
#include "Platform/Services/X11Workspace.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <ctime>

#include <unistd.h>

namespace {
constexpr const char *kCategory = "CaptureScheduler";
constexpr std::chrono::seconds kHealthCheckPeriod{120};
constexpr std::chrono::seconds kTitleLimit{3};
constexpr std::chrono::seconds kMeetingCheckLimit{5};

void log(const std::string &message)
{
    Console::log(kCategory, message);
}


// Runs `operation` and yields its value only when it took no longer than
// `limit`. A late operation is still waited for, but its value is discarded.
template <typename T, typename Operation>
std::optional<T> discardIfLate(Clock &clock, Clock::Duration limit, Operation operation)
{
    const auto started = clock.steadyNow();
    T value = operation();
    if (clock.steadyNow() - started > limit)
        return std::nullopt;
    return value;
}

// The store's frame processor, which owns the recognitions it starts.
CaptureScheduler::FrameSink makeStoreFrameSink()
{
    auto processor = std::make_shared<::FrameProcessor>();
    return [processor](std::shared_ptr<const Image> frame, const std::optional<RunningApplication> &app,
                       const std::optional<std::string> &title) {
        return processor->processFrame(std::move(frame), app, title);
    };
}

bool isScreenSaverOrLoginWindow(const std::optional<std::string> &bundleId)
{
    return bundleId && (bundleId->starts_with("com.apple.ScreenSaver") || *bundleId == "com.apple.loginwindow");
}
} // namespace

std::shared_ptr<CaptureScheduler> CaptureScheduler::create(double interval, Collaborators collaborators)
{
    return std::shared_ptr<CaptureScheduler>(new CaptureScheduler(interval, std::move(collaborators)));
}

CaptureScheduler::CaptureScheduler(double interval, Collaborators collaborators)
    : m_interval(interval),
      m_screenCaptureManager(collaborators.screenCaptureManager ? std::move(collaborators.screenCaptureManager)
                                                                : ScreenCaptureManager::create()),
      m_frameSink(collaborators.frameSink ? std::move(collaborators.frameSink) : makeStoreFrameSink()),
      m_meetingDetector(collaborators.meetingDetector ? collaborators.meetingDetector : &MeetingDetector::shared()),
      m_meetingHost(std::move(collaborators.meetingHost)),
      m_workspace(collaborators.workspace ? std::move(collaborators.workspace) : std::make_shared<X11Workspace>()),
      m_isOwnWindowInFront(std::move(collaborators.isOwnWindowInFront)),
      m_clock(collaborators.clock ? *collaborators.clock : Clock::system()),
      m_lastHealthCheck(m_clock.steadyNow())
{
}

CaptureScheduler::~CaptureScheduler()
{
    // Background work holds the scheduler only weakly, so the last owner is the
    // main thread. A tick waiting for the main thread gives up; the pools, declared
    // last, then finish what they run and join.
    {
        std::lock_guard guard(m_mainCallLock);
        m_stopped = true;
    }
    m_mainCallChanged.notify_all();
    m_stopSignal.request();
    m_timer.reset();
}

void CaptureScheduler::start(std::function<void(FrameOutcome)> onCapture)
{
    m_onCapture = std::move(onCapture);
    log("CaptureScheduler starting...");
    m_startingUp = true;
    m_streamWork.submit([this, weakSelf = weak_from_this()] {
        setUpStream(weakSelf);
        m_startingUp = false;
    });
}

void CaptureScheduler::setUpStream(const std::weak_ptr<CaptureScheduler> &weakSelf)
{
    try {
        m_screenCaptureManager->setupStreamForActiveDisplay();
    } catch (const std::exception &error) {
        if (!m_stopped)
            log(formatted("Failed to setup screen capture: %s", error.what()));
        return;
    }
    if (m_stopped)
        return;
    log("ScreenCaptureManager setup complete");
    QueuedCall::postToApplication([weakSelf] {
        auto self = weakSelf.lock();
        if (self && !self->m_stopped)
            self->startTimer();
    });
}

void CaptureScheduler::startTimer()
{
    log(formatted("Starting capture timer with interval %.1f seconds", m_interval));
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(std::chrono::milliseconds(std::llround(m_interval * 1000)));
    std::weak_ptr<CaptureScheduler> weakSelf = weak_from_this();
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [weakSelf] {
        if (auto self = weakSelf.lock())
            self->captureAndProcess();
    });
    m_timer->start();
    captureAndProcess();
}

void CaptureScheduler::stop()
{
    {
        // Quitting halts capture and then releases it, each stopping the
        // scheduler: the second call finds nothing left to do.
        std::lock_guard guard(m_mainCallLock);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_mainCallChanged.notify_all();
    m_stopSignal.request();
    // What became of the attempts: a frame skipped is no capture.
    log(formatted("CaptureScheduler stopping. Stats: %lld attempts, %lld frames captured, %lld skipped while a "
                  "Lumora window was in front, %lld skipped as unchanged, excluded or private",
                  static_cast<long long>(m_totalCaptureAttempts.load()),
                  static_cast<long long>(m_totalFramesStored.load()),
                  static_cast<long long>(m_totalSkippedForOwnWindow.load()),
                  static_cast<long long>(m_totalSkipped.load())));
    m_timer.reset();
    m_screenCaptureManager->stop();
}

bool CaptureScheduler::finishBy(std::chrono::steady_clock::time_point deadline)
{
    return m_ticks.shutdownBy(deadline) && m_streamWork.shutdownBy(deadline);
}

void CaptureScheduler::restartStreamAfterWake()
{
    log("Restarting stream after wake");
    if (m_screenCaptureManager->restartStream()) {
        m_consecutiveNilFrames = 0;
        m_consecutiveRestartFailures = 0;
    } else {
        log("Stream restart after wake failed — will retry via watchdog");
    }
}

void CaptureScheduler::captureAndProcess()
{
    const CaptureTickGate::Decision decision = m_tickGate.begin(m_clock.steadyNow());
    if (decision.kind == CaptureTickGate::Decision::skip) {
        log("Skipping capture tick — previous tick still running");
        return;
    }
    if (decision.kind == CaptureTickGate::Decision::recover) {
        log("Capture tick hung >30s — recovering and restarting stream");
        m_streamWork.submit([this] { m_screenCaptureManager->restartStream(); });
    }
    m_ticks.submit([this, generation = decision.generation] { runTick(generation); });
}

bool CaptureScheduler::runOnMainUnlessStopped(std::function<void()> work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        work();
        return true;
    }
    // Guarded by m_mainCallLock. The call holds the scheduler only weakly: it may
    // come round after the scheduler has gone.
    auto done = std::make_shared<bool>(false);
    QueuedCall::postToApplication([weakSelf = weak_from_this(), work = std::move(work), done] {
        auto self = weakSelf.lock();
        if (!self || self->m_stopped)
            return;
        work();
        {
            std::lock_guard guard(self->m_mainCallLock);
            *done = true;
        }
        self->m_mainCallChanged.notify_all();
    });
    std::unique_lock lock(m_mainCallLock);
    m_mainCallChanged.wait(lock, [&] { return *done || m_stopped; });
    return *done;
}

void CaptureScheduler::endTick(std::int64_t generation)
{
    QueuedCall::postToApplication([weakSelf = weak_from_this(), generation] {
        if (auto self = weakSelf.lock())
            self->m_tickGate.end(generation);
    });
}

std::optional<std::string> CaptureScheduler::getFocusedWindowTitle(const std::optional<RunningApplication> &application)
{
    if (!application)
        return std::nullopt;
    auto title = m_workspace->focusedWindowTitle(*application);
    if (!title || title->empty())
        return std::nullopt;
    return title;
}

void CaptureScheduler::runTick(std::int64_t generation)
{
    ++m_totalCaptureAttempts;
    std::optional<RunningApplication> application = m_workspace->frontmostApplication();
    // The desktop may name a window that has closed, or none, while Lumora's
    // popover (which never becomes the active window) is on top. A screen
    // saver or lock screen stays what it is.
    const bool screenSaver = application && isScreenSaverOrLoginWindow(application->bundleIdentifier);
    const auto takeOwnWindowInFront = [&] {
        if (screenSaver || !m_isOwnWindowInFront || !m_isOwnWindowInFront(application))
            return;
        RunningApplication own;
        own.bundleIdentifier = AppIdentifiers::lumora;
        own.localizedName = "Lumora";
        own.processIdentifier = ::getpid();
        own.window = application ? application->window : 0;
        application = std::move(own);
    };
    takeOwnWindowInFront();
    const std::optional<std::string> bundleId = application ? application->bundleIdentifier : std::nullopt;

    std::optional<std::string> windowTitle;
    if (auto result = discardIfLate<std::optional<std::string>>(m_clock, kTitleLimit,
                                                                [&] { return getFocusedWindowTitle(application); }))
        windowTitle = *result;
    else
        log("Window-title fetch timed out (app unresponsive?) — skipping title this tick");

    bool meetingCheckRan = true;
    const bool meetingCheckInTime = discardIfLate<bool>(m_clock, kMeetingCheckLimit, [&] {
                                        meetingCheckRan = runOnMainUnlessStopped(
                                            [this, bundleId, windowTitle] { checkMeetingState(bundleId, windowTitle); });
                                        return true;
                                    }).has_value();
    if (!meetingCheckRan) {
        // Stopped while the main thread was asked: the tick ends without a frame.
        endTick(generation);
        return;
    }
    if (!meetingCheckInTime)
        log("Meeting-state check timed out (app unresponsive?) — skipped this tick");

    const bool screenLocked = isScreenSaverOrLoginWindow(bundleId);
    if (screenLocked != m_screenLocked.exchange(screenLocked))
        log(screenLocked ? "Screen saver or lock screen active - capture paused" : "Screen unlocked - capture resumed");
    if (screenLocked) {
        endTick(generation);
        return;
    }

    checkStreamHealth();

    try {
        m_screenCaptureManager->updateDisplayIfNeeded();
    } catch (const std::exception &error) {
        countCaptureError(error);
        endTick(generation);
        return;
    }

    const std::shared_ptr<CaptureStreamOutput> output = m_screenCaptureManager->streamOutput();
    std::shared_ptr<const Image> frame = output ? output->getLatestFrame() : nullptr;
    if (!frame) {
        countNilFrame();
        endTick(generation);
        return;
    }

    const std::int64_t nilFrames = m_consecutiveNilFrames.exchange(0);
    const std::int64_t errors = m_consecutiveErrors.exchange(0);
    if (nilFrames > 0 || errors > 0)
        log(formatted("Capture recovered after %lld nil frames, %lld errors", static_cast<long long>(nilFrames),
                      static_cast<long long>(errors)));
    ++m_totalSuccessfulCaptures;
    {
        std::lock_guard guard(m_timeLock);
        m_lastSuccessfulCapture = m_clock.now();
    }
    // Asked again now that the frame is taken: a popover that opened since the
    // tick began is in this frame.
    takeOwnWindowInFront();
    FrameOutcome outcome = FrameOutcome::failed;
    if (m_frameSink) {
        std::lock_guard guard(m_frameLock);
        outcome = m_frameSink(std::move(frame), application, windowTitle);
    }
    switch (outcome) {
    case FrameOutcome::stored:
        ++m_totalFramesStored;
        break;
    case FrameOutcome::skippedOwnWindow:
        ++m_totalSkippedForOwnWindow;
        break;
    case FrameOutcome::skipped:
        ++m_totalSkipped;
        break;
    case FrameOutcome::failed:
        break;
    }
    const bool ownWindow = outcome == FrameOutcome::skippedOwnWindow;
    if (ownWindow != m_ownWindowInFront.exchange(ownWindow))
        log(ownWindow ? "Lumora window in front - capture paused" : "Lumora window no longer in front - capture resumed");
    // A frame the processor skipped (a duplicate, an excluded application) has
    // said so already: "Captured" would claim a capture that was not kept.
    if (outcome == FrameOutcome::stored) {
        const std::string name = application && application->localizedName ? *application->localizedName : "Unknown";
        // Appended piece by piece: a literal in front of a temporary string makes GCC's
        // optimiser report a false overlap (-Wrestrict).
        std::string line = "[";
        line += TimeFormatting::iso8601(m_clock.now());
        line += "] Captured: " + name + " - " + windowTitle.value_or("No title");
        Console::print(line);
    }
    QueuedCall::postToApplication([weakSelf = weak_from_this(), outcome] {
        auto self = weakSelf.lock();
        if (self && self->m_onCapture)
            self->m_onCapture(outcome);
    });
    endTick(generation);
}

void CaptureScheduler::checkStreamHealth()
{
    const auto now = m_clock.steadyNow();
    {
        std::lock_guard guard(m_timeLock);
        if (now - m_lastHealthCheck <= kHealthCheckPeriod)
            return;
        m_lastHealthCheck = now;
    }
    const ScreenCaptureManager::StreamStats stats = m_screenCaptureManager->getStreamStats();
    if (!stats.healthy) {
        log(formatted("Health check: stream unhealthy (failures: %lld). Attempting restart.",
                      static_cast<long long>(stats.failureCount)));
        if (m_screenCaptureManager->restartStream()) {
            m_consecutiveNilFrames = 0;
            m_consecutiveRestartFailures = 0;
        } else {
            const std::int64_t failures = ++m_consecutiveRestartFailures;
            log(formatted("Health check restart failed (%lld consecutive)", static_cast<long long>(failures)));
        }
        return;
    }
    if (!stats.lastFrameTime)
        return;
    const auto age = m_clock.now() - *stats.lastFrameTime;
    if (age <= kHealthCheckPeriod)
        return;
    log(formatted("Health check: no frames for %.0fs despite healthy stream. Forcing restart.",
                  std::chrono::duration<double>(age).count()));
    if (m_screenCaptureManager->restartStream()) {
        m_consecutiveNilFrames = 0;
        m_consecutiveRestartFailures = 0;
    }
}

void CaptureScheduler::countNilFrame()
{
    const std::int64_t count = ++m_consecutiveNilFrames;
    m_consecutiveErrors = 0;
    switch (count) {
    case 1:
        log("captureFrame returned nil");
        break;
    case 3:
        log("3 consecutive nil frames (15s) - restarting stream");
        if (m_screenCaptureManager->restartStream()) {
            m_consecutiveNilFrames = 0;
            m_consecutiveRestartFailures = 0;
        } else {
            const std::int64_t failures = ++m_consecutiveRestartFailures;
            log(formatted("Watchdog restart failed (%lld consecutive failures)", static_cast<long long>(failures)));
        }
        break;
    case 12:
        log("12 consecutive nil frames (60s) - escalated restart with delay");
        if (m_stopSignal.sleepFor(m_clock, std::chrono::seconds(3)) && m_screenCaptureManager->restartStream()) {
            m_consecutiveNilFrames = 0;
            m_consecutiveRestartFailures = 0;
        } else {
            ++m_consecutiveRestartFailures;
        }
        break;
    case 36:
        log("36 consecutive nil frames (3min) - final restart attempt with 5s delay");
        if (m_stopSignal.sleepFor(m_clock, std::chrono::seconds(5)) && m_screenCaptureManager->restartStream())
            m_consecutiveRestartFailures = 0;
        else
            log(formatted("All restart attempts exhausted. Capture is dead. Restart failures: %lld",
                          static_cast<long long>(m_consecutiveRestartFailures.load())));
        m_consecutiveNilFrames = 0;
        break;
    default:
        break;
    }
}

void CaptureScheduler::countCaptureError(const std::exception &error)
{
    const std::int64_t count = ++m_consecutiveErrors;
    m_consecutiveNilFrames = 0;
    if (count == 1)
        log(formatted("Capture error: %s", error.what()));
    else if (count == 5)
        log(formatted("5 consecutive capture errors - last error: %s", error.what()));
    else if (count % 20 == 0)
        log(formatted("%lld consecutive capture errors - capture is broken", static_cast<long long>(count)));
}

void CaptureScheduler::checkMeetingState(const std::optional<std::string> &bundleId,
                                         const std::optional<std::string> &windowTitle)
{
    MeetingDetector &detector = *m_meetingDetector;
    if (m_meetingHost && m_meetingHost->isRecording()) {
        if (m_meetingHost->isMeetingRecording()) {
            // The scheduler never ends a recording the user started by hand.
            std::weak_ptr<MeetingHost> weakHost = m_meetingHost;
            detector.shouldStopRecording([weakHost] {
                QueuedCall::postToApplication([weakHost] {
                    auto host = weakHost.lock();
                    if (!host)
                        return;
                    host->stopMeetingRecording();
                    host->setMeetingRecording(false);
                    host->setAudioRecording(false);
                });
            });
        }
        return;
    }

    const MeetingDetector::MeetingState state = detector.checkForMeetingStart(bundleId, windowTitle);
    if (!state.isInMeeting) {
        if (detector.noteSuppressedMeetingProbe())
            detector.clearSuppression();
        return;
    }
    if (detector.isSuppressed(state)) {
        detector.noteSuppressedMeetingProbe();
        return;
    }
    if (!m_meetingHost)
        return;

    detector.startTracking(state);
    m_meetingHost->setMeetingRecording(true);
    m_meetingHost->setAudioRecording(true);
    try {
        m_meetingHost->startMeetingRecording(state.appName.value_or("Unknown"), state.meetingTitle);
    } catch (const std::exception &error) {
        Console::print(std::string("Failed to start meeting recording: ") + error.what());
        detector.stopTracking();
        m_meetingHost->setMeetingRecording(false);
        m_meetingHost->setAudioRecording(false);
        return;
    }
    if (detector.isSuppressed(state)) {
        Console::print("Meeting recording stopped by user while starting — honouring stop");
        m_meetingHost->stopMeetingRecording();
        detector.stopTracking();
        m_meetingHost->setMeetingRecording(false);
        m_meetingHost->setAudioRecording(false);
    }
}
