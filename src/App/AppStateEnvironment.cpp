#include "App/AppState.h"

#include "App/AudioCaptureManager.h"
#include "App/CaptureSchedulerRunner.h"
#include "App/HeadphoneDetector.h"
#include "App/PermissionsManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingDetector.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/UserDefaults.h"
#include "Storage/Database.h"

// The application's own collaborators of the central state.
AppState::Environment AppState::standardEnvironment()
{
    Environment environment;
    environment.database = &Database::shared();
    environment.transcriptionQueue = &TranscriptionQueue::shared();
    environment.permissions = &PermissionsManager::shared();
    environment.audioCapture = &AudioCaptureManager::shared();
    environment.recorder = &MeetingAudioCaptureManager::shared();
    MeetingAudioCaptureManager::shared().setHeadphoneState(
        [] { return HeadphoneDetector::shared().isHeadphoneConnected(); });
    environment.defaults = &UserDefaults::standard();
    environment.cleanupStuckRecordings = [] {
        const std::vector<std::int64_t> completed = Database::shared().cleanupStuckRecordings();
        // Nothing stays plain at rest: every plain track in the store is sealed,
        // whatever its recording's status (cut short, killed while sealing,
        // sealing failed on a full disk).
        MeetingAudioCaptureManager::shared().sealPlainTracks();
        return completed;
    };
    environment.suppressCurrentMeeting = [] { MeetingDetector::shared().suppressCurrentMeeting(); };
    environment.makeCaptureScheduler = [](std::chrono::seconds interval) -> std::unique_ptr<CaptureRunner> {
        return std::make_unique<CaptureSchedulerRunner>(interval, AppState::shared(),
                                                        MeetingAudioCaptureManager::shared());
    };
    return environment;
}
