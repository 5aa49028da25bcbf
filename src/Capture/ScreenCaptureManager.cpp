#include "Capture/ScreenCaptureManager.h"

#include "Capture/CaptureError.h"
#include "Capture/LogFormat.h"
#include "Platform/Core/Console.h"
#include "Platform/Services/X11ScreenSource.h"


namespace {
constexpr const char *kCategory = "ScreenCapture";

void log(const std::string &message)
{
    Console::log(kCategory, message);
}
} // namespace

std::shared_ptr<ScreenCaptureManager> ScreenCaptureManager::create(std::shared_ptr<ScreenSource> source, Clock &clock)
{
    return std::shared_ptr<ScreenCaptureManager>(new ScreenCaptureManager(std::move(source), clock));
}

std::shared_ptr<ScreenCaptureManager> ScreenCaptureManager::create()
{
    return create(std::make_shared<X11ScreenSource>());
}

ScreenCaptureManager::ScreenCaptureManager(std::shared_ptr<ScreenSource> source, Clock &clock)
    : m_source(std::move(source)), m_clock(clock)
{
}

ScreenCaptureManager::~ScreenCaptureManager()
{
    // The stream's thread ends before the output it feeds and the manager its
    // handlers call; a recovery under way ends at its next wait and is joined.
    m_stopped = true;
    m_stopSignal.request();
    stopStreamForGood();
    m_background.shutdown();
}

bool ScreenCaptureManager::isStreamHealthy() const
{
    std::lock_guard guard(m_lock);
    return m_isStreamHealthy;
}

std::optional<std::uint32_t> ScreenCaptureManager::currentDisplayID() const
{
    std::lock_guard guard(m_lock);
    return m_currentDisplayID;
}

std::shared_ptr<CaptureStreamOutput> ScreenCaptureManager::streamOutput() const
{
    std::lock_guard guard(m_lock);
    return m_streamOutput;
}

std::optional<ScreenDisplay> ScreenCaptureManager::findDisplayWithActiveWindow(const std::vector<ScreenDisplay> &displays)
{
    const auto mainID = m_source->mainScreenDisplayID();
    if (!mainID)
        return std::nullopt;
    for (const ScreenDisplay &display : displays) {
        if (display.displayID == *mainID)
            return display;
    }
    return std::nullopt;
}

void ScreenCaptureManager::setupStreamForActiveDisplay()
{
    std::lock_guard setup(m_setupLock);
    if (m_stopped)
        throw CaptureError(CaptureError::captureStopped);
    log("Setting up stream for active display...");

    std::unique_ptr<DisplayStream> previous;
    {
        std::lock_guard guard(m_lock);
        previous = std::move(m_stream);
        m_isStreamHealthy = false;
    }
    if (previous) {
        log("Stopping existing stream before reconfiguration");
        previous->stopCapture();
        previous.reset();
    }

    std::vector<ScreenDisplay> displays;
    try {
        displays = m_source->shareableDisplays();
    } catch (const std::exception &error) {
        log(formatted("Failed to get shareable content: %s", error.what()));
        throw;
    }
    std::optional<ScreenDisplay> display = findDisplayWithActiveWindow(displays);
    if (!display && !displays.empty())
        display = displays.front();
    if (!display) {
        log("No display found for capture");
        throw CaptureError(CaptureError::noDisplayFound);
    }

    DisplayStreamConfiguration configuration;
    configuration.width = display->width;
    configuration.height = display->height;
    configuration.minimumFrameInterval = std::chrono::seconds(1);
    configuration.queueDepth = 3;

    auto output = std::make_shared<CaptureStreamOutput>(m_clock);
    {
        std::lock_guard guard(m_lock);
        m_currentDisplayID = display->displayID;
        m_streamOutput = output;
    }
    // The manager outlives its streams: it stops them before it goes.
    auto stream = m_source->makeStream(
        *display, configuration, [output](Image frame) { output->didOutputFrame(std::move(frame)); },
        [this](const std::string &description) { streamDidStopWithError(description); });
    DisplayStream *started = stream.get();
    {
        // A stream that fails to start stays here until the next set-up stops it.
        std::lock_guard guard(m_lock);
        m_stream = std::move(stream);
    }
    started->startCapture();

    {
        std::lock_guard guard(m_lock);
        m_streamStartTime = m_clock.now();
        m_isStreamHealthy = true;
        m_restartFailureCount = 0;
    }
    log(formatted("Stream started successfully for display %u (%dx%d)", display->displayID, display->width,
                  display->height));
}

void ScreenCaptureManager::updateDisplayIfNeeded()
{
    const std::vector<ScreenDisplay> displays = m_source->shareableDisplays();
    const std::optional<ScreenDisplay> display = findDisplayWithActiveWindow(displays);
    if (!display)
        return;
    const auto current = currentDisplayID();
    if (current && *current == display->displayID)
        return;
    log(formatted("Active window moved to display %u, switching...", display->displayID));
    setupStreamForActiveDisplay();
}

bool ScreenCaptureManager::restartStream()
{
    std::int64_t failures = 0;
    {
        std::lock_guard guard(m_lock);
        failures = m_restartFailureCount;
    }
    log(formatted("Restarting stream (watchdog triggered, failure count: %lld)...", static_cast<long long>(failures)));
    try {
        setupStreamForActiveDisplay();
    } catch (const std::exception &error) {
        {
            std::lock_guard guard(m_lock);
            failures = ++m_restartFailureCount;
        }
        log(formatted("Watchdog failed to restart stream (failure #%lld): %s", static_cast<long long>(failures),
                      error.what()));
        return false;
    }
    log("Stream restarted successfully by watchdog");
    return true;
}

ScreenCaptureManager::StreamStats ScreenCaptureManager::getStreamStats() const
{
    std::shared_ptr<CaptureStreamOutput> output;
    StreamStats stats;
    {
        std::lock_guard guard(m_lock);
        stats.healthy = m_isStreamHealthy;
        stats.failureCount = m_restartFailureCount;
        output = m_streamOutput;
    }
    if (output)
        stats.lastFrameTime = output->lastFrameTime();
    return stats;
}

void ScreenCaptureManager::stop()
{
    m_stopped = true;
    m_stopSignal.request();
    m_background.submit([this] { stopStreamForGood(); });
}

void ScreenCaptureManager::stopStreamForGood()
{
    // Waits for a set-up under way, so that the stream it started is stopped too.
    std::lock_guard setup(m_setupLock);
    std::unique_ptr<DisplayStream> stream;
    {
        std::lock_guard guard(m_lock);
        stream = std::move(m_stream);
        m_isStreamHealthy = false;
    }
    if (stream)
        stream->stopCapture();
}

void ScreenCaptureManager::streamDidStopWithError(const std::string &description)
{
    log(formatted("SCStream stopped with error: %s", description.c_str()));
    std::optional<Clock::SystemTime> startTime;
    {
        std::lock_guard guard(m_lock);
        m_isStreamHealthy = false;
        startTime = m_streamStartTime;
    }
    if (startTime) {
        const double seconds = std::chrono::duration<double>(m_clock.now() - *startTime).count();
        log(formatted("Stream was running for %.1f seconds before stopping", seconds));
    }
    m_background.submit([this] { recoverFromStreamError(); });
}

void ScreenCaptureManager::recoverFromStreamError()
{
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const double wait = attempt == 1 ? 2.0 : 3.0 * attempt;
        log(formatted("Stream error recovery: attempt %d/3 (waiting %.0fs)...", attempt, wait));
        // A stopped manager has nothing left to recover.
        if (!m_stopSignal.sleepFor(m_clock,
                                   std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(wait)))
            || m_stopped)
            return;
        try {
            setupStreamForActiveDisplay();
            log(formatted("Stream restarted successfully after error (attempt %d)", attempt));
            return;
        } catch (const std::exception &error) {
            log(formatted("Stream error recovery attempt %d failed: %s", attempt, error.what()));
        }
    }
    log("All 3 stream error recovery attempts failed");
    std::lock_guard guard(m_lock);
    ++m_restartFailureCount;
}
