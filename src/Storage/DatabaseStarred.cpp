// Starred-moment queries.
#include "Storage/Database.h"

#include "Storage/LocalCalendar.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

namespace {

std::vector<StarredMomentRecord> readMoments(Statement &query)
{
    std::vector<StarredMomentRecord> moments;
    while (query.next()) {
        StarredMomentRecord moment;
        moment.id = query.columnInt64(0);
        moment.timestamp = query.columnText(1);
        moment.frameId = query.optionalInt64(2);
        moment.appName = query.optionalText(3);
        moment.windowTitle = query.optionalText(4);
        moment.note = query.optionalText(5);
        moments.push_back(std::move(moment));
    }
    return moments;
}

} // namespace

std::vector<StarredMomentRecord> Database::getStarredMoments(const std::optional<std::string> &before, int limit)
{
    Statement query(*this, before ? "SELECT id, timestamp, frameId, appName, windowTitle, note FROM starredMoment "
                                    "WHERE timestamp < ? ORDER BY timestamp DESC LIMIT ?"
                                  : "SELECT id, timestamp, frameId, appName, windowTitle, note FROM starredMoment "
                                    "ORDER BY timestamp DESC LIMIT ?");
    if (!query)
        return {};
    int parameter = 1;
    if (before)
        query.bind(parameter++, *before);
    query.bind(parameter, limit);
    return readMoments(query);
}

std::vector<StarredMomentRecord> Database::getStarredMoments(Date onDayOf)
{
    const auto day = LocalCalendar::dayBounds(onDayOf);
    if (!day)
        return {};
    Statement query(*this, "SELECT id, timestamp, frameId, appName, windowTitle, note FROM starredMoment "
                           "WHERE timestamp >= ? AND timestamp < ? ORDER BY timestamp DESC");
    if (!query)
        return {};
    query.bind(1, TimeFormatting::iso8601(day->first)).bind(2, TimeFormatting::iso8601(day->second));
    return readMoments(query);
}

void Database::deleteStarredMoment(std::int64_t id)
{
    execute("DELETE FROM starredMoment WHERE id = " + std::to_string(id));
}
