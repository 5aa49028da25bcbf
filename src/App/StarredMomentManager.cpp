#include "App/StarredMomentManager.h"

#include "App/NotificationCenter.h"
#include "Platform/Clock.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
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

    std::int64_t rowId = -1;
    {
        Statement insert(database,
                         "INSERT INTO starredMoment (timestamp, frameId, appName, windowTitle, note) VALUES (?, ?, ?, ?, ?)");
        if (insert) {
            insert.bind(1, TimeFormatting::iso8601(*moment));
            if (frame) {
                insert.bind(2, frame->id).bind(3, frame->appName).bind(4, frame->windowTitle);
            } else {
                insert.bindNull(2).bindNull(3).bindNull(4);
            }
            insert.bind(5, note);
            rowId = insert.insert();
        }
    }
    NotificationCenter::shared().post(starredListChanged);
    return rowId;
}
