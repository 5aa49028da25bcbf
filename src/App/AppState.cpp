#include "App/AppState.h"

#include "App/AudioCaptureManager.h"
#include "App/CaptureRunner.h"
#include "App/NotificationCenter.h"
#include "App/PermissionsManager.h"
#include "App/SleepWakeMonitor.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingAudioError.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/UserDefaults.h"
#include "Storage/Database.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <string>

namespace {
constexpr const char *screenCaptureEnabledKey = "screenCaptureEnabled";
constexpr const char *idleReminderDismissedKey = "idleReminderDismissed";
constexpr auto captureInterval = std::chrono::seconds(5);
constexpr const char *meetingListChanged = "com.lumora.meetingListChanged";

// The console's words for a sound server that refused a recording.
std::string soundServerProblem(MicrophoneAccess::Answer answer)
{
    if (answer == MicrophoneAccess::Answer::noSoundServer)
        return "no sound server answered; start PulseAudio or PipeWire (with its PulseAudio service)";
    return "the sound server would not open its default input; pick a working microphone in your sound settings";
}

// Runs `work` on the main thread later, unless `owner` is gone by then.
template<typename Work>
void onMainThread(QObject *owner, Work work)
{
    QueuedCall::postToApplication([guard = QPointer<QObject>(owner), work = std::move(work)]() mutable {
        if (guard)
            work();
    });
}
} // namespace

namespace {
AppState *sharedInstance = nullptr; // main thread
} // namespace

AppState &AppState::shared()
{
    // Owned by the application object, so that its timers go before the event loop does.
    static AppState *const instance = sharedInstance = new AppState(standardEnvironment(), QCoreApplication::instance());
    return *instance;
}

AppState *AppState::sharedIfCreated()
{
    return sharedInstance;
}

AppState::AppState(Environment environment, QObject *parent) : QObject(parent), m_env(std::move(environment))
{
    queueRecoveredRecordings();
    if (m_env.permissions)
        connect(m_env.permissions, &PermissionsManager::microphoneAuthorizationChanged, this,
                [this] { followMicrophoneAnswer(); });
    onMainThread(this, [this] { checkPermissionsOnStartup(); });
    updateIdleReminderTimer();
    setupSleepWakeObserver();
    observeRecordings();
}

void AppState::observeRecordings()
{
    // A recording's list row shows whether its transcription is queued or under
    // way: the lists reload as a job is taken and as it ends.
    if (TranscriptionQueue *queue = m_env.transcriptionQueue)
        connect(queue, &TranscriptionQueue::currentJobChanged, this,
                [] { NotificationCenter::shared().post(meetingListChanged); });
    if (!m_env.recorder)
        return;
    // A recording's row appears when it starts and is completed (its end,
    // length and status) once its tracks are sealed after the stop: the lists of
    // recordings reload at each. A start or stop is posted from the event loop,
    // after the recorder has done its part.
    QPointer<AppState> self(this);
    m_env.recorder->observeIsRecording([self](bool) {
        if (self)
            QTimer::singleShot(0, self, [] { NotificationCenter::shared().post(meetingListChanged); });
    });
    m_env.recorder->observeRecordingSaved([self] {
        if (self)
            NotificationCenter::shared().post(meetingListChanged);
    });
}

AppState::~AppState()
{
    if (sharedInstance == this)
        sharedInstance = nullptr;
    m_workers.shutdown();
}

void AppState::queueRecoveredRecordings()
{
    const std::vector<std::int64_t> completed =
        m_env.cleanupStuckRecordings ? m_env.cleanupStuckRecordings() : std::vector<std::int64_t>{};
    m_env.transcriptionQueue->start();
    for (const std::int64_t id : completed) {
        // A store that cannot answer queues the job all the same: a duplicate
        // job costs less than a recording that is never transcribed.
        if (m_env.database->hasActiveTranscriptionJob(id))
            continue;
        Console::print("AppState: Queuing transcription for recovered recording " + std::to_string(id));
        m_env.transcriptionQueue->enqueueJob(id);
    }
    // A recording that an earlier version completed and then lost its job to
    // a kill: queued as the recorder would have, by the same measure.
    for (const std::int64_t id :
         m_env.database->completedRecordingsWithoutJob(MeetingAudioCaptureManager::minimumTranscribedDuration)) {
        Console::print("AppState: Queuing transcription for completed recording " + std::to_string(id) +
                       ", which has no job");
        m_env.transcriptionQueue->enqueueJob(id);
    }
}

void AppState::checkPermissionsOnStartup()
{
    PermissionsManager *permissions = m_env.permissions;
    AudioCaptureManager *audio = m_env.audioCapture;
    QPointer<AppState> self(this);
    m_workers.submit([self, permissions, audio] {
        const bool screen = permissions->checkScreenRecordingPermission();
        const bool microphone = audio->hasMicrophonePermission();
        QueuedCall::postToApplication([self, screen, microphone] {
            if (!self)
                return;
            self->m_hasScreenRecordingPermission = screen;
            emit self->hasScreenRecordingPermissionChanged(screen);
            self->setHasMicrophonePermission(microphone);
            if (screen && self->m_env.defaults->boolValue(screenCaptureEnabledKey, false) &&
                self->isStorageAvailable())
                self->setIsCapturing(true);
            emit self->permissionsChecked();
        });
    });
}

bool AppState::isStorageAvailable() const
{
    return m_env.database && m_env.database->isOpen();
}

void AppState::setIsCapturing(bool value)
{
    if (value == m_isCapturing)
        return;
    if (value && !isStorageAvailable()) {
        Console::print("AppState: Screen capture stays off: the encrypted store is not open");
        emit isCapturingChanged(false);
        return;
    }
    m_isCapturing = value;
    m_env.defaults->set(screenCaptureEnabledKey, value);
    emit isCapturingChanged(value);
    if (value)
        startCapture();
    else
        stopCapture();
    updateIdleReminderTimer();
}

void AppState::setIsAudioRecording(bool value)
{
    if (value == m_isAudioRecording)
        return;
    m_isAudioRecording = value;
    emit isAudioRecordingChanged(value);
    if (!value) {
        if (m_isMeetingRecording) {
            // A meeting stopped by hand is suppressed so that the next ticks do not
            // record it again; one stopped for sleep may be recorded anew after wake.
            if (!m_isStoppingForSleep && m_env.suppressCurrentMeeting)
                m_env.suppressCurrentMeeting();
            m_env.recorder->stopMeetingRecording();
            m_isMeetingRecording = false;
        } else {
            stopAudioRecording();
        }
    } else if (!m_isMeetingRecording) {
        // A new try: the last one's reason says nothing about it.
        setAudioRecordingRefusal(std::nullopt);
        startAudioRecording();
    }
    updateIdleReminderTimer();
}

void AppState::startCapture()
{
    if (!m_hasScreenRecordingPermission) {
        onMainThread(this, [this] { m_env.permissions->requestScreenRecordingPermission(); });
        setIsCapturing(false);
        return;
    }
    m_captureScheduler = m_env.makeCaptureScheduler ? m_env.makeCaptureScheduler(captureInterval) : nullptr;
    if (m_captureScheduler) {
        m_captureScheduler->start([self = QPointer<AppState>(this)](FrameOutcome outcome) {
            onMainThread(self, [self, outcome] {
                // Nothing is recorded while a Lumora window is in front, and
                // the status says so; the time is that of the last tick that
                // obtained a frame, whatever became of it, so it stays current.
                const bool ownWindow = outcome == FrameOutcome::skippedOwnWindow;
                if (self->m_isCapturing)
                    self->setCapturePausedForOwnWindow(ownWindow);
                self->m_lastCaptureTime = (self->m_env.clock ? *self->m_env.clock : Clock::system()).now();
                emit self->lastCaptureTimeChanged();
            });
        });
    }
    Console::print("Capture started");
}

void AppState::stopCapture()
{
    setCapturePausedForOwnWindow(false);
    if (m_captureScheduler) {
        m_captureScheduler->stop();
        m_captureScheduler.reset();
    }
    Console::print("Capture stopped");
}

void AppState::startAudioRecording()
{
    if (m_hasMicrophonePermission) {
        startAudioRecordingInternal();
        return;
    }
    AudioCaptureManager *audio = m_env.audioCapture;
    QPointer<AppState> self(this);
    m_workers.submit([self, audio] {
        const bool granted = audio->requestMicrophonePermission();
        QueuedCall::postToApplication([self, granted] {
            if (!self)
                return;
            self->setHasMicrophonePermission(granted);
            if (!granted) {
                // Said where the switch was pressed, and in the log.
                const MicrophoneAccess::Answer answer =
                    self->m_env.permissions ? self->m_env.permissions->microphoneAnswer().value_or(
                                                  MicrophoneAccess::Answer::refused)
                                            : MicrophoneAccess::Answer::refused;
                const MicrophoneAccess::Answer reason =
                    answer == MicrophoneAccess::Answer::opened ? MicrophoneAccess::Answer::refused : answer;
                Console::print("Failed to start audio recording: " + soundServerProblem(reason));
                if (self->m_isAudioRecording && !self->m_isMeetingRecording)
                    self->setAudioRecordingRefusal(AudioRecordingRefusal{reason, {}});
                self->setIsAudioRecording(false);
                return;
            }
            // The switch may have gone off while the system was asked.
            if (self->m_isAudioRecording && !self->m_isMeetingRecording)
                self->startAudioRecordingInternal();
        });
    });
}

void AppState::startAudioRecordingInternal()
{
    onMainThread(this, [this] {
        // Turned off (or taken over by a meeting) before this start came round:
        // starting now would leave a recording that no switch shows.
        if (!m_isAudioRecording || m_isMeetingRecording)
            return;
        try {
            m_env.recorder->startMeetingRecording("Manual Recording", std::nullopt);
        } catch (const MeetingAudioError &error) {
            Console::print(std::string("Failed to start audio recording: ") + error.what());
            if (error.code() == MeetingAudioError::Code::noSoundServer) {
                // The microphone granted at start-up is gone with its server:
                // every window that shows it learns so, and the next try asks again.
                if (m_env.permissions)
                    m_env.permissions->recordMicrophoneAnswer(MicrophoneAccess::Answer::noSoundServer);
                setHasMicrophonePermission(false);
                setAudioRecordingRefusal(AudioRecordingRefusal{MicrophoneAccess::Answer::noSoundServer, {}});
            } else {
                setAudioRecordingRefusal(AudioRecordingRefusal{std::nullopt, error.what()});
            }
            setIsAudioRecording(false);
            return;
        } catch (const std::exception &error) {
            Console::print(std::string("Failed to start audio recording: ") + error.what());
            setAudioRecordingRefusal(AudioRecordingRefusal{std::nullopt, error.what()});
            setIsAudioRecording(false);
            return;
        }
        setAudioRecordingDuration(0);
        m_audioTimer = std::make_unique<QTimer>();
        m_audioTimer->setInterval(1000);
        connect(m_audioTimer.get(), &QTimer::timeout, this,
                [this] { setAudioRecordingDuration(m_env.recorder->recordingDuration()); });
        m_audioTimer->start();
        Console::print("Audio recording started (mic + system)");
    });
}

void AppState::stopAudioRecording()
{
    // A meeting's end has stopped the recorder already, and a start that failed
    // or never ran left nothing to stop: asking anyway only prints that nothing
    // is being recorded.
    if (m_env.recorder->isRecording())
        m_env.recorder->stopMeetingRecording();
    // The timer runs from the moment a start succeeded: without it nothing was recorded.
    const bool started = m_audioTimer != nullptr;
    m_audioTimer.reset();
    setAudioRecordingDuration(0);
    if (started)
        Console::print("Audio recording stopped");
}

void AppState::setupSleepWakeObserver()
{
    if (!m_env.observeSleepAndWake)
        return;
    auto *monitor = new SleepWakeMonitor(this);
    connect(monitor, &SleepWakeMonitor::willSleep, this, &AppState::handleSystemWillSleep, Qt::QueuedConnection);
    connect(monitor, &SleepWakeMonitor::didWake, this, &AppState::handleSystemDidWake, Qt::QueuedConnection);
}

void AppState::handleSystemWillSleep()
{
    Console::print("AppState: System going to sleep");
    if (!m_isAudioRecording)
        return;
    Console::print(std::string("AppState: Stopping recording before sleep (meeting=") +
                   (m_isMeetingRecording ? "true" : "false") + ")");
    m_isStoppingForSleep = true;
    setIsAudioRecording(false);
    m_isStoppingForSleep = false;
}

void AppState::haltCapture()
{
    m_idleReminderTimer.reset();
    m_audioTimer.reset();
    if (m_captureScheduler)
        m_captureScheduler->stop();
}

bool AppState::shutDown(std::chrono::steady_clock::time_point deadline)
{
    haltCapture();
    // Capture work still under way at the deadline is left to end with the process.
    const bool captureEnded = !m_captureScheduler || m_captureScheduler->finishBy(deadline);
    if (captureEnded)
        m_captureScheduler.reset();
    return m_workers.shutdownBy(deadline) && captureEnded;
}

void AppState::handleSystemDidWake()
{
    Console::print("AppState: System woke up");
    if (m_isCapturing && m_captureScheduler)
        m_captureScheduler->restartStreamAfterWake();
}

bool AppState::isIdleReminderPending() const
{
    return m_idleReminderTimer && m_idleReminderTimer->isActive();
}

void AppState::updateIdleReminderTimer()
{
    m_idleReminderTimer.reset();
    if (m_isCapturing || m_isAudioRecording || m_env.defaults->boolValue(idleReminderDismissedKey, false))
        return;
    m_idleReminderTimer = std::make_unique<QTimer>();
    m_idleReminderTimer->setSingleShot(true);
    m_idleReminderTimer->setInterval(m_env.idleReminderInterval);
    connect(m_idleReminderTimer.get(), &QTimer::timeout, this,
            [this] { onMainThread(this, [this] { showIdleReminder(); }); });
    m_idleReminderTimer->start();
}

void AppState::showIdleReminder()
{
    if (m_isCapturing || m_isAudioRecording)
        return;
    switch (m_env.askIdleReminder()) {
    case IdleReminderAlert::Answer::turnOn:
        setIsCapturing(true);
        break;
    case IdleReminderAlert::Answer::dontRemindAgain:
        m_env.defaults->set(idleReminderDismissedKey, true);
        break;
    case IdleReminderAlert::Answer::notNow:
        updateIdleReminderTimer();
        break;
    }
}

void AppState::setAudioRecordingRefusal(std::optional<AudioRecordingRefusal> refusal)
{
    if (!refusal && !m_audioRecordingRefusal)
        return;
    m_audioRecordingRefusal = std::move(refusal);
    emit audioRecordingRefusalChanged();
}

void AppState::followMicrophoneAnswer()
{
    if (!m_audioRecordingRefusal || !m_audioRecordingRefusal->soundServer)
        return;
    const std::optional<MicrophoneAccess::Answer> answer = m_env.permissions->microphoneAnswer();
    if (answer && *answer == m_audioRecordingRefusal->soundServer)
        return;
    if (!answer) {
        // The refusal's cause is gone (a server or a source came back), and
        // what the microphone gives is not known: the next press asks anew.
        setAudioRecordingRefusal(std::nullopt);
        return;
    }
    if (*answer == MicrophoneAccess::Answer::opened) {
        // The cause has gone: the switch can be tried again, and asks anew.
        setHasMicrophonePermission(true);
        setAudioRecordingRefusal(std::nullopt);
        return;
    }
    setAudioRecordingRefusal(AudioRecordingRefusal{answer, {}});
}

void AppState::setCapturePausedForOwnWindow(bool paused)
{
    if (paused == m_isCapturePausedForOwnWindow)
        return;
    m_isCapturePausedForOwnWindow = paused;
    emit capturePausedForOwnWindowChanged(paused);
}

void AppState::setHasMicrophonePermission(bool granted)
{
    m_hasMicrophonePermission = granted;
    emit hasMicrophonePermissionChanged(granted);
}

void AppState::setAudioRecordingDuration(double seconds)
{
    m_audioRecordingDuration = seconds;
    emit audioRecordingDurationChanged(seconds);
}
