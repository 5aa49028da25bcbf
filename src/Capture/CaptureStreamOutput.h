#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Media/Image.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// The receiving end of one screen stream: it keeps only the newest frame and
// hands it out while it is at most 30 seconds old.
class CaptureStreamOutput
{
public:
    explicit CaptureStreamOutput(Clock &clock = Clock::system());

    // Called on the stream's thread for every frame.
    void didOutputFrame(Image frame);

    // The newest frame; nothing when none came yet or it is older than 30 seconds.
    // The slot is not emptied: every caller gets the same frame until a newer one.
    std::shared_ptr<const Image> getLatestFrame() const;

    std::optional<Clock::SystemTime> lastFrameTime() const;
    std::int64_t frameCount() const;

private:
    Clock &m_clock;
    mutable std::mutex m_lock; // guards the three fields below
    std::shared_ptr<const Image> m_latestFrame;
    std::optional<Clock::SystemTime> m_lastFrameTime;
    std::int64_t m_frameCount = 0;
};
