#include "Capture/CaptureStreamOutput.h"

#include "Capture/LogFormat.h"
#include "Platform/Core/Console.h"

namespace {
constexpr const char *kCategory = "ScreenCapture";
constexpr std::chrono::seconds kMaximumFrameAge{30};
} // namespace

CaptureStreamOutput::CaptureStreamOutput(Clock &clock)
    : m_clock(clock)
{
}

void CaptureStreamOutput::didOutputFrame(Image frame)
{
    if (frame.isNull())
        return;
    // The frame is wrapped before the lock is taken, so readers never wait for it.
    auto shared = std::make_shared<const Image>(std::move(frame));
    std::int64_t count = 0;
    {
        std::lock_guard guard(m_lock);
        m_latestFrame = std::move(shared);
        m_lastFrameTime = m_clock.now();
        count = ++m_frameCount;
    }
    if (count % 100 == 0)
        Console::log(kCategory, formatted("Stream delivered %lld frames total", static_cast<long long>(count)));
}

std::shared_ptr<const Image> CaptureStreamOutput::getLatestFrame() const
{
    std::shared_ptr<const Image> frame;
    std::optional<Clock::SystemTime> arrived;
    {
        std::lock_guard guard(m_lock);
        frame = m_latestFrame;
        arrived = m_lastFrameTime;
    }
    if (!arrived) {
        Console::log(kCategory, "No frames received from stream yet");
        return nullptr;
    }
    const auto age = m_clock.now() - *arrived;
    if (age > kMaximumFrameAge) {
        const double seconds = std::chrono::duration<double>(age).count();
        Console::log(kCategory, formatted("Latest frame is %.1f seconds old - returning nil (stream stalled)", seconds));
        return nullptr;
    }
    return frame;
}

std::optional<Clock::SystemTime> CaptureStreamOutput::lastFrameTime() const
{
    std::lock_guard guard(m_lock);
    return m_lastFrameTime;
}

std::int64_t CaptureStreamOutput::frameCount() const
{
    std::lock_guard guard(m_lock);
    return m_frameCount;
}
