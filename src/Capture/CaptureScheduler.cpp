#include "Capture/CaptureScheduler.h"

#include "Storage/TimeFormatting.h"

#include "Capture/FrameProcessor.h"
#include "Capture/LogFormat.h"
#include "Platform/Console.h"
#include "Platform/X11Workspace.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <ctime>
#include <thread>

namespace {
constexpr const char *kCategory = "CaptureScheduler";
constexpr std::chrono::seconds kHealthCheckPeriod{120};
constexpr std::chrono::seconds kTitleLimit{3};
constexpr std::chrono::seconds kMeetingCheckLimit{5};

void log(const std::string &message)
{
    Console::log(kCategory, message);
}

// Runs `work` on the main thread's event loop without waiting for it (inline
// when there is no application object, as in tools without an event loop).
void postToMain(std::function<void()> work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        work();
        return;
    }
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

// Runs `work` on the main thread and waits until it has run.
void runOnMainAndWait(const std::function<void()> &work)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(application, work, Qt::BlockingQueuedConnection);
}

// Runs `operation` and yields its value only when it took no longer than
// `limit`. A late operation is still waited for, but its value is discarded.
template <typename T, typename Operation>
std::optional<T> withTimeout(Clock &clock, Clock::Duration limit, Operation operation)
{
    const auto started = clock.steadyNow();
    T value = operation();
    if (clock.steadyNow() - started > limit)
        return std::nullopt;
    return value;
}


// The store's frame processor. Ticks overlap only after a hang recovery; the lock
// keeps the processor handling one image at a time even then.
CaptureScheduler::FrameProcessor makeFrameProcessor()
{
    auto processor = std::make_shared<::FrameProcessor>();
    auto lock = std::make_shared<std::mutex>();
    return [processor, lock](const Image &frame, const std::optional<RunningApplication> &app,
                             const std::optional<std::string> &title) {
        std::lock_guard guard(*lock);
        processor->processFrame(frame, app, title);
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
      m_frameProcessor(collaborators.frameProcessor ? std::move(collaborators.frameProcessor) : makeFrameProcessor()),
      m_meetingDetector(collaborators.meetingDetector ? collaborators.meetingDetector : &MeetingDetector::shared()),
      m_meetingHost(std::move(collaborators.meetingHost)),
      m_workspace(collaborators.workspace ? std::move(collaborators.workspace) : std::make_shared<X11Workspace>()),
      m_clock(collaborators.clock ? *collaborators.clock : Clock::system()),
      m_lastHealthCheck(m_clock.steadyNow())
{
}

CaptureScheduler::~CaptureScheduler()
{
    // The last owner may be a tick thread; the timer belongs to the main thread.
    if (m_timer)
        m_timer.release()->deleteLater();
}

void CaptureScheduler::start(std::function<void()> onCapture)
{
    m_onCapture = std::move(onCapture);
    log("CaptureScheduler starting...");
    std::thread([self = shared_from_this()] {
        try {
            self->m_screenCaptureManager->setupStreamForActiveDisplay();
        } catch (const std::exception &error) {
            if (!self->m_stopped)
                log(formatted("Failed to setup screen capture: %s", error.what()));
            return;
        }
        if (self->m_stopped)
            return;
        log("ScreenCaptureManager setup complete");
        postToMain([self] {
            if (!self->m_stopped)
                self->startTimer();
        });
    }).detach();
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
    m_stopped = true;
    log(formatted("CaptureScheduler stopping. Stats: %lld attempts, %lld successful captures",
                  static_cast<long long>(m_totalCaptureAttempts.load()),
                  static_cast<long long>(m_totalSuccessfulCaptures.load())));
    m_timer.reset();
    m_screenCaptureManager->stop();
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
        std::thread([manager = m_screenCaptureManager] { manager->restartStream(); }).detach();
    }
    std::thread([self = shared_from_this(), generation = decision.generation] { self->runTick(generation); }).detach();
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
    const std::optional<RunningApplication> application = m_workspace->frontmostApplication();
    const std::optional<std::string> bundleId = application ? application->bundleIdentifier : std::nullopt;

    std::optional<std::string> windowTitle;
    if (auto result = withTimeout<std::optional<std::string>>(m_clock, kTitleLimit,
                                                              [&] { return getFocusedWindowTitle(application); }))
        windowTitle = *result;
    else
        log("Window-title fetch timed out (app unresponsive?) — skipping title this tick");

    const bool meetingCheckInTime = withTimeout<bool>(m_clock, kMeetingCheckLimit, [&] {
                                        runOnMainAndWait([&] { checkMeetingState(bundleId, windowTitle); });
                                        return true;
                                    }).has_value();
    if (!meetingCheckInTime)
        log("Meeting-state check timed out (app unresponsive?) — skipped this tick");

    auto self = shared_from_this();
    auto endTick = [self, generation] { postToMain([self, generation] { self->m_tickGate.end(generation); }); };

    if (isScreenSaverOrLoginWindow(bundleId)) {
        endTick();
        return;
    }

    checkStreamHealth();

    try {
        m_screenCaptureManager->updateDisplayIfNeeded();
    } catch (const std::exception &error) {
        countCaptureError(error);
        endTick();
        return;
    }

    const std::shared_ptr<CaptureStreamOutput> output = m_screenCaptureManager->streamOutput();
    const std::shared_ptr<const Image> frame = output ? output->getLatestFrame() : nullptr;
    if (!frame) {
        countNilFrame();
        endTick();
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
    if (m_frameProcessor)
        m_frameProcessor(*frame, application, windowTitle);
    const std::string name = application && application->localizedName ? *application->localizedName : "Unknown";
    // Appended piece by piece: a literal in front of a temporary string makes GCC's
    // optimiser report a false overlap (-Wrestrict).
    std::string line = "[";
    line += TimeFormatting::iso8601(m_clock.now());
    line += "] Captured: " + name + " - " + windowTitle.value_or("No title");
    Console::print(line);
    postToMain([self] {
        if (self->m_onCapture)
            self->m_onCapture();
    });
    endTick();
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
        m_clock.sleepFor(std::chrono::seconds(3));
        if (m_screenCaptureManager->restartStream()) {
            m_consecutiveNilFrames = 0;
            m_consecutiveRestartFailures = 0;
        } else {
            ++m_consecutiveRestartFailures;
        }
        break;
    case 36:
        log("36 consecutive nil frames (3min) - final restart attempt with 5s delay");
        m_clock.sleepFor(std::chrono::seconds(5));
        if (m_screenCaptureManager->restartStream())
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
                postToMain([weakHost] {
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
