#include "Platform/Services/ProgressWatch.h"

#include <utility>

ProgressWatch::ProgressWatch(ModelHubRules::ProgressFloor floor, const Clock &clock)
    : m_floor(floor), m_clock(clock), m_start(clock.steadyNow())
{
    m_marks.push_back({m_start, 0});
}

void ProgressWatch::received(std::int64_t bytes)
{
    if (bytes > 0)
        m_total += bytes;
}

bool ProgressWatch::isTooSlow()
{
    const Clock::SteadyTime now = m_clock.steadyNow();
    if (now - m_marks.back().time >= m_floor.window / 16)
        m_marks.push_back({now, m_total});
    const Clock::SteadyTime windowStart = now - m_floor.window;
    while (m_marks.size() >= 2 && m_marks[1].time <= windowStart)
        m_marks.pop_front();
    if (now - m_start < m_floor.window)
        return false;
    // The average since the first mark, which lies a little before the window's start.
    const Mark &first = m_marks.front();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - first.time).count();
    m_lastWindowBytes = m_total - first.total;
    return m_lastWindowBytes * 1000 < m_floor.bytesPerSecond * elapsed;
}

std::string ProgressWatch::shortfall() const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(m_floor.window).count() / 1000.0;
    char window[32];
    std::snprintf(window, sizeof window, "%g", seconds);
    return "it sent " + std::to_string(m_lastWindowBytes) + " bytes in the last " + window + " s, less than " +
           std::to_string(m_floor.bytesPerSecond) + " bytes a second";
}

void ProgressWatch::watch(const std::shared_ptr<ProgressWatch> &watch, HttpClient::Request &request,
                          std::function<void()> tooSlow)
{
    if (!watch)
        return;
    request.progressCheck = [watch, tooSlow = std::move(tooSlow), counted = std::int64_t(0)](std::int64_t seen) mutable {
        watch->received(seen - counted);
        counted = seen;
        if (watch->isTooSlow())
            tooSlow();
    };
}
