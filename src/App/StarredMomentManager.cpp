#include "App/StarredMomentManager.h"

#include "App/NotificationCenter.h"
#include "Platform/Core/Clock.h"
#include "Storage/Database.h"
#include "Storage/TimeFormatting.h"

std::int64_t StarredMomentManager::starCurrentMoment(const std::optional<std::string> &note)
{
    return starCurrentMoment(note, Database::shared(), Clock::system());
}

std::int64_t StarredMomentManager::starCurrentMoment(const std::optional<std::string> &note, Database &database,
                                                     Clock &clock)
{
    const std::optional<FrameRecord> frame = database.getLatestFrame();
    // The moment is the frame's own time, so a star after hours without capture
    // points at what was last on screen; without a usable frame time, now.
    std::optional<TimeFormatting::TimePoint> moment;
    if (frame)
        moment = TimeFormatting::parseIso8601(frame->createdAt);
    if (!moment)
        moment = clock.now();

    StarredMomentRecord starred;
    starred.timestamp = TimeFormatting::iso8601(*moment);
    if (frame) {
        starred.frameId = frame->id;
        starred.appName = frame->appName;
        starred.windowTitle = frame->windowTitle;
    }
    starred.note = note;
    const std::int64_t rowId = database.insertStarredMoment(starred);
    NotificationCenter::shared().post(starredListChanged);
    return rowId;
}
