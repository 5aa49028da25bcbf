#include "App/AppState.h"

#include "App/AudioCaptureManager.h"
#include "App/CaptureRunner.h"
#include "App/PermissionsManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/UserDefaults.h"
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
    environment.defaults = &UserDefaults::standard();
    environment.cleanupStuckRecordings = [] { return std::vector<std::int64_t>{}; };
    environment.suppressCurrentMeeting = [] {};
    environment.makeCaptureScheduler = [](std::chrono::seconds) { return std::unique_ptr<CaptureRunner>(); };
    return environment;
}
