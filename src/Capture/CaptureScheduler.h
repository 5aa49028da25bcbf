#pragma once

#include "Capture/CaptureTickGate.h"
#include "Capture/MeetingDetector.h"
#include "Capture/ScreenCaptureManager.h"
#include "Platform/Clock.h"
#include "Platform/Image.h"
#include "Platform/RunningApplication.h"
#include "Platform/Workspace.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QTimer;

// The clock of screen capture: builds the screen stream, then every interval
// admits one capture tick that reads the frontmost application and its window
// title, runs the meeting check, keeps the stream healthy and on the right
// display, and hands the newest frame to the frame processor.
//
// start(), stop(), captureAndProcess() and the timer belong to the main thread
// (the thread of the QCoreApplication); the tick itself runs on a thread of its
// own. The counters are atomics because a tick and the wake restart share them.
class CaptureScheduler : public std::enable_shared_from_this<CaptureScheduler>
{
public:
    // What the meeting check needs of the meeting recorder and the central state.
    // Every call is made on the main thread.
    class MeetingHost
    {
    public:
        virtual ~MeetingHost() = default;
        virtual bool isRecording() const = 0;
        virtual bool isMeetingRecording() const = 0;
        virtual void setMeetingRecording(bool value) = 0;
        virtual void setAudioRecording(bool value) = 0;
        // Throws when the recording cannot start; what() is the error's plain form.
        virtual void startMeetingRecording(const std::string &meetingApp,
                                           const std::optional<std::string> &meetingTitle) = 0;
        virtual void stopMeetingRecording() = 0;
    };

    // Takes one frame with the application and title of its tick; decides by itself
    // whether the frame is stored. Called on the tick's thread.
    using FrameProcessor = std::function<void(const Image &frame, const std::optional<RunningApplication> &frontmostApp,
                                              const std::optional<std::string> &windowTitle)>;

    struct Collaborators
    {
        std::shared_ptr<ScreenCaptureManager> screenCaptureManager; // a new X11 one when empty
        FrameProcessor frameProcessor;                 // the store's frame processor when empty
        MeetingDetector *meetingDetector = nullptr;    // MeetingDetector::shared() when empty
        std::shared_ptr<MeetingHost> meetingHost;      // no meeting recording when empty
        std::shared_ptr<Workspace> workspace;          // the X11 desktop when empty
        Clock *clock = nullptr;                        // the system clock when empty
    };

    static std::shared_ptr<CaptureScheduler> create(double interval, Collaborators collaborators);
    ~CaptureScheduler();

    // Stores the callback and builds the stream in the background; the timer
    // starts once the stream runs.
    void start(std::function<void()> onCapture);
    // Stops the timer and the stream. A start-up still under way starts neither
    // afterwards; a running tick finishes.
    void stop();
    // The wake restart; blocks, so it runs off the main thread.
    void restartStreamAfterWake();
    // Admission of one tick (main thread).
    void captureAndProcess();

    std::int64_t totalCaptureAttempts() const { return m_totalCaptureAttempts; }
    std::int64_t totalSuccessfulCaptures() const { return m_totalSuccessfulCaptures; }
    std::int64_t consecutiveNilFrames() const { return m_consecutiveNilFrames; }
    std::int64_t consecutiveErrors() const { return m_consecutiveErrors; }
    std::int64_t consecutiveRestartFailures() const { return m_consecutiveRestartFailures; }
    // Main thread only.
    const CaptureTickGate &tickGate() const { return m_tickGate; }
    bool isTimerRunning() const { return m_timer != nullptr; }

private:
    CaptureScheduler(double interval, Collaborators collaborators);

    void startTimer();
    void runTick(std::int64_t generation);
    void checkMeetingState(const std::optional<std::string> &bundleId, const std::optional<std::string> &windowTitle);
    std::optional<std::string> getFocusedWindowTitle(const std::optional<RunningApplication> &application);
    void checkStreamHealth();
    void countNilFrame();
    void countCaptureError(const std::exception &error);
    void restartAfterNilFrames(bool resetNilFrames);

    double m_interval;
    std::unique_ptr<QTimer> m_timer;
    std::shared_ptr<ScreenCaptureManager> m_screenCaptureManager;
    FrameProcessor m_frameProcessor;
    std::function<void()> m_onCapture; // main thread
    MeetingDetector *m_meetingDetector;
    std::shared_ptr<MeetingHost> m_meetingHost;
    std::shared_ptr<Workspace> m_workspace;
    Clock &m_clock;
    std::atomic<bool> m_stopped{false};

    std::atomic<std::int64_t> m_consecutiveNilFrames{0};
    std::atomic<std::int64_t> m_consecutiveErrors{0};
    std::atomic<std::int64_t> m_totalCaptureAttempts{0};
    std::atomic<std::int64_t> m_totalSuccessfulCaptures{0};
    std::atomic<std::int64_t> m_consecutiveRestartFailures{0};
    std::mutex m_timeLock; // guards the two times below
    std::optional<Clock::SystemTime> m_lastSuccessfulCapture;
    Clock::SteadyTime m_lastHealthCheck;

    CaptureTickGate m_tickGate; // main thread only
};
