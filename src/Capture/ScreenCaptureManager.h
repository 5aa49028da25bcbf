#pragma once

#include "Capture/CaptureStreamOutput.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Services/ScreenSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Runs one video stream of the display that holds the window with keyboard
// focus, at most one frame per second, and rebuilds it when the focus moves to
// another display, when the capture tick asks, and up to three times by itself
// when the stream stops with an error.
//
// Every operation may be called from any thread. Set-ups (and the final stop)
// run one at a time under one lock, so exactly one stream runs afterwards; the
// fields are read and written under a second lock so that readers never wait
// for a set-up. The final stop and the recovery after a stream error run on a
// worker the manager owns; the destructor stops the stream and joins the worker.
// The manager must not be destroyed on its stream's thread or its worker.
class ScreenCaptureManager : public std::enable_shared_from_this<ScreenCaptureManager>
{
public:
    struct StreamStats
    {
        bool healthy = false;
        std::int64_t failureCount = 0;
        std::optional<Clock::SystemTime> lastFrameTime;
    };

    static std::shared_ptr<ScreenCaptureManager> create(std::shared_ptr<ScreenSource> source,
                                                        Clock &clock = Clock::system());
    // A manager over the X11 desktop of the DISPLAY variable.
    static std::shared_ptr<ScreenCaptureManager> create();

    virtual ~ScreenCaptureManager();

    virtual bool isStreamHealthy() const;
    // Builds and starts a new stream on the display with the key window. Throws
    // CaptureError or ScreenSourceError.
    virtual void setupStreamForActiveDisplay();
    // Rebuilds the stream when the key window is on another display. Throws.
    virtual void updateDisplayIfNeeded();
    // The watchdog restart; true when the new stream started.
    virtual bool restartStream();
    virtual StreamStats getStreamStats() const;
    // Returns at once; the stream is stopped in the background, a recovery under
    // way ends at its next wait and no set-up starts a stream afterwards.
    virtual void stop();
    virtual std::shared_ptr<CaptureStreamOutput> streamOutput() const;

    std::optional<std::uint32_t> currentDisplayID() const;
    // Called on the stream's thread when it stops with an error.
    void streamDidStopWithError(const std::string &description);

protected:
    ScreenCaptureManager(std::shared_ptr<ScreenSource> source, Clock &clock);

private:
    std::optional<ScreenDisplay> findDisplayWithActiveWindow(const std::vector<ScreenDisplay> &displays);
    void recoverFromStreamError();
    void stopStreamForGood();

    std::shared_ptr<ScreenSource> m_source;
    Clock &m_clock;
    std::atomic<bool> m_stopped{false};
    StopSignal m_stopSignal; // cuts the waits of a recovery short

    std::mutex m_setupLock; // held for a whole set-up and for the final stop

    mutable std::mutex m_lock; // guards the fields below
    std::unique_ptr<DisplayStream> m_stream;
    std::shared_ptr<CaptureStreamOutput> m_streamOutput;
    std::optional<std::uint32_t> m_currentDisplayID;
    std::optional<Clock::SystemTime> m_streamStartTime;
    bool m_isStreamHealthy = false;
    std::int64_t m_restartFailureCount = 0;

    WorkerPool m_background{1}; // last: its thread ends before the fields it uses go
};
