#pragma once

#include "App/CaptureRunner.h"

#include <chrono>
#include <memory>

class AppState;
class CaptureScheduler;
class MeetingAudioCaptureManager;

// The central state's capture: a capture scheduler with a frame processor of its
// own that stores frames, and a meeting host that starts and stops recordings
// through the central state and the recorder.
class CaptureSchedulerRunner : public CaptureRunner
{
public:
    CaptureSchedulerRunner(std::chrono::seconds interval, AppState &state, MeetingAudioCaptureManager &recorder);
    ~CaptureSchedulerRunner() override;

    void start(std::function<void()> onCapture) override;
    void stop() override;
    // Rebuilding the stream blocks, so it runs on a thread of its own.
    void restartStreamAfterWake() override;

private:
    std::shared_ptr<CaptureScheduler> m_scheduler;
};
