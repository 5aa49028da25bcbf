#pragma once

#include "Capture/CaptureTickGate.h"
#include "Capture/FrameOutcome.h"
#include "Capture/MeetingDetector.h"
#include "Capture/ScreenCaptureManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Media/Image.h"
#include "Platform/Services/RunningApplication.h"
#include "Platform/Services/Workspace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// (the thread of the QCoreApplication), which also destroys the scheduler. Ticks
// run on a small pool the scheduler owns, sized for one hung tick and a live one;
// the stream set-up and the restart after a hang run on a worker of their own.
// The destructor joins both, so the frame a tick is saving is finished. The
// counters are atomics because a tick and the wake restart share them.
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
    // whether the frame is stored, and answers what it did. Called on a tick's
    // thread, never twice at once:
    // the scheduler holds its own lock around every call, since ticks overlap after
    // a hang recovery. The frame is shared with the stream's newest-frame slot.
    using FrameSink = std::function<FrameOutcome(std::shared_ptr<const Image> frame,
                                                 const std::optional<RunningApplication> &frontmostApp,
                                                 const std::optional<std::string> &windowTitle)>;

    struct Collaborators
    {
        std::shared_ptr<ScreenCaptureManager> screenCaptureManager; // a new X11 one when empty
        FrameSink frameSink;                           // the store's frame processor when empty
        MeetingDetector *meetingDetector = nullptr;    // MeetingDetector::shared() when empty
        std::shared_ptr<MeetingHost> meetingHost;      // no meeting recording when empty
        std::shared_ptr<Workspace> workspace;          // the X11 desktop when empty
        Clock *clock = nullptr;                        // the system clock when empty
        // Whether one of Lumora's own windows is in front, by what Lumora
        // knows of its windows, given what the desktop names as the frontmost
        // application; asked on a tick's thread. The tick then takes Lumora as
        // the frontmost application, whatever the desktop says. The desktop's
        // word alone when empty.
        std::function<bool(const std::optional<RunningApplication> &frontmost)> isOwnWindowInFront;
    };

    static std::shared_ptr<CaptureScheduler> create(double interval, Collaborators collaborators);
    ~CaptureScheduler();

    // Stores the callback and builds the stream in the background; the timer
    // starts once the stream runs. The callback runs on the main thread after
    // each tick that handed a frame on, with what became of the frame.
    void start(std::function<void(FrameOutcome)> onCapture);
    // Stops the timer and the stream. A start-up still under way starts neither
    // afterwards; a running tick finishes, and one waiting for the meeting check
    // on the main thread ends without a frame.
    void stop();
    // After stop(): waits no longer than `deadline` for the tick and the
    // stream work under way; whether they have ended (their threads are then joined).
    bool finishBy(std::chrono::steady_clock::time_point deadline);
    // The wake restart; blocks, so it runs off the main thread.
    void restartStreamAfterWake();
    // Admission of one tick (main thread).
    void captureAndProcess();

    std::int64_t totalCaptureAttempts() const { return m_totalCaptureAttempts; }
    // Ticks that handed a frame to the frame sink, and what became of those frames.
    std::int64_t totalSuccessfulCaptures() const { return m_totalSuccessfulCaptures; }
    std::int64_t totalFramesStored() const { return m_totalFramesStored; }
    std::int64_t totalSkippedForOwnWindow() const { return m_totalSkippedForOwnWindow; }
    std::int64_t totalSkipped() const { return m_totalSkipped; }
    std::int64_t consecutiveNilFrames() const { return m_consecutiveNilFrames; }
    std::int64_t consecutiveErrors() const { return m_consecutiveErrors; }
    std::int64_t consecutiveRestartFailures() const { return m_consecutiveRestartFailures; }
    // Main thread only.
    const CaptureTickGate &tickGate() const { return m_tickGate; }
    bool isTimerRunning() const { return m_timer != nullptr; }
    // True from start() until its stream set-up has ended and handed the timer
    // start to the main thread (or given it up).
    bool isStartingUp() const { return m_startingUp; }

private:
    CaptureScheduler(double interval, Collaborators collaborators);

    void setUpStream(const std::weak_ptr<CaptureScheduler> &weakSelf);
    void startTimer();
    void runTick(std::int64_t generation);
    void endTick(std::int64_t generation);
    // Runs `work` on the main thread and waits for it; false, without waiting
    // further, once the scheduler stops (the main thread may be the one stopping it).
    bool runOnMainUnlessStopped(std::function<void()> work);
    void checkMeetingState(const std::optional<std::string> &bundleId, const std::optional<std::string> &windowTitle);
    std::optional<std::string> getFocusedWindowTitle(const std::optional<RunningApplication> &application);
    void checkStreamHealth();
    void countNilFrame();
    void countCaptureError(const std::exception &error);
    void restartAfterNilFrames(bool resetNilFrames);

    double m_interval;
    std::unique_ptr<QTimer> m_timer;
    std::shared_ptr<ScreenCaptureManager> m_screenCaptureManager;
    FrameSink m_frameSink;
    std::mutex m_frameLock; // held around every call of m_frameSink
    std::function<void(FrameOutcome)> m_onCapture; // main thread
    MeetingDetector *m_meetingDetector;
    std::shared_ptr<MeetingHost> m_meetingHost;
    std::shared_ptr<Workspace> m_workspace;
    std::function<bool(const std::optional<RunningApplication> &)> m_isOwnWindowInFront;
    Clock &m_clock;
    std::atomic<bool> m_stopped{false};
    StopSignal m_stopSignal; // cuts the waits of the nil-frame ladder short
    std::atomic<bool> m_startingUp{false};
    std::atomic<bool> m_screenLocked{false}; // the last tick found a screen saver or lock screen in front
    std::mutex m_mainCallLock; // pairs with m_mainCallChanged: a main-thread call ended or stop() came
    std::condition_variable m_mainCallChanged;

    std::atomic<std::int64_t> m_consecutiveNilFrames{0};
    std::atomic<std::int64_t> m_consecutiveErrors{0};
    std::atomic<std::int64_t> m_totalCaptureAttempts{0};
    std::atomic<std::int64_t> m_totalSuccessfulCaptures{0};
    std::atomic<std::int64_t> m_totalFramesStored{0};
    std::atomic<std::int64_t> m_totalSkippedForOwnWindow{0};
    std::atomic<std::int64_t> m_totalSkipped{0};
    std::atomic<bool> m_ownWindowInFront{false}; // the last frame was skipped for a Lumora window
    std::atomic<std::int64_t> m_consecutiveRestartFailures{0};
    std::mutex m_timeLock; // guards the two times below
    std::optional<Clock::SystemTime> m_lastSuccessfulCapture;
    Clock::SteadyTime m_lastHealthCheck;

    CaptureTickGate m_tickGate; // main thread only

    // Last, so that their threads end before anything they use goes.
    WorkerPool m_streamWork{1};
    WorkerPool m_ticks{2};
};
