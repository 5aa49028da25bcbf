#pragma once

#include "App/CaptureRunner.h"
#include "Capture/CaptureScheduler.h"
#include "Platform/Core/WorkerPool.h"

#include <chrono>
#include <memory>

class AppState;
class FrameProcessor;
class MeetingAudioCaptureManager;

// The central state's capture: a capture scheduler that hands its frames to the
// store's frame processor, and a meeting host that starts and stops recordings
// through the central state and the recorder.
class CaptureSchedulerRunner : public CaptureRunner
{
public:
    CaptureSchedulerRunner(std::chrono::seconds interval, AppState &state, MeetingAudioCaptureManager &recorder);
    // The same composition over a given frame processor and the given stream,
    // desktop, detector and clock (tests); the frame sink and meeting host given
    // in `collaborators` are replaced.
    CaptureSchedulerRunner(std::chrono::seconds interval, AppState &state, MeetingAudioCaptureManager &recorder,
                           std::shared_ptr<FrameProcessor> frameProcessor,
                           CaptureScheduler::Collaborators collaborators);
    ~CaptureSchedulerRunner() override;

    void start(std::function<void(FrameOutcome)> onCapture) override;
    void stop() override;
    // Rebuilding the stream blocks, so it runs on the runner's own worker.
    void restartStreamAfterWake() override;
    bool finishBy(std::chrono::steady_clock::time_point deadline) override;

private:
    // The desktop as the program sees it, with what Lumora knows of its own windows (LumoraWindows).
    static CaptureScheduler::Collaborators ownWindowsKnown();

    std::shared_ptr<CaptureScheduler> m_scheduler;
    WorkerPool m_wakeRestart{1}; // after the scheduler: joined before it goes
};
