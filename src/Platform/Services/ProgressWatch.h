#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Services/HttpClient.h"
#include "Platform/Services/ModelHubRules.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

// Counts what one download receives over all of its requests (listing pages,
// files, retries) and tells when it fell below its floor: once the download
// has run for the floor's whole window, the bytes of the latest window must
// come to the floor's rate. Time runs on the given clock, back-off waits
// included, so that a hub cannot hold a download up by answering slowly or
// by asking it to wait. Used on the download's own thread.
class ProgressWatch
{
public:
    explicit ProgressWatch(ModelHubRules::ProgressFloor floor, const Clock &clock = Clock::system());

    const ModelHubRules::ProgressFloor &floor() const { return m_floor; }

    void received(std::int64_t bytes);
    // Whether the download is below its floor now.
    bool isTooSlow();
    // Why, as a message ends: "it sent 12 bytes in the last 30 s, less than 16 KiB a second".
    std::string shortfall() const;

    // Makes `request` count its bytes here and call `tooSlow` (which throws
    // the caller's error) once the download is below its floor.
    static void watch(const std::shared_ptr<ProgressWatch> &watch, HttpClient::Request &request,
                      std::function<void()> tooSlow);

private:
    struct Mark
    {
        Clock::SteadyTime time;
        std::int64_t total;
    };

    ModelHubRules::ProgressFloor m_floor;
    const Clock &m_clock;
    Clock::SteadyTime m_start;
    std::int64_t m_total = 0;
    // Running totals, oldest first, a sixteenth of the window apart; the first
    // one lies at or before the start of the latest window.
    std::deque<Mark> m_marks;
    std::int64_t m_lastWindowBytes = 0;
};
