// Starred-moment queries.
#include "Storage/Database.h"

#include "Storage/Statement.h"

namespace {

const char *const momentColumns = "SELECT id, timestamp, frameId, appName, windowTitle, note FROM starredMoment ";

StarredMomentRecord momentFrom(const Statement &row)
{
    StarredMomentRecord moment;
    moment.id = row.columnInt64(0);
    moment.timestamp = row.columnText(1);
    moment.frameId = row.optionalInt64(2);
    moment.appName = row.optionalText(3);
    moment.windowTitle = row.optionalText(4);
    moment.note = row.optionalText(5);
    return moment;
}

} // namespace

std::int64_t Database::insertStarredMoment(const StarredMomentRecord &moment)
{
    Statement insert(*this,
                     "INSERT INTO starredMoment (timestamp, frameId, appName, windowTitle, note) VALUES (?, ?, ?, ?, ?)");
    if (!insert)
        return -1;
    insert.bind(1, moment.timestamp)
        .bind(2, moment.frameId)
        .bind(3, moment.appName)
        .bind(4, moment.windowTitle)
        .bind(5, moment.note);
    return insert.insert();
}

std::vector<StarredMomentRecord> Database::getStarredMoments(const std::optional<std::string> &before, int limit)
{
    std::vector<StarredMomentRecord> moments;
    readPageBefore(momentColumns, "timestamp", before, limit,
                   [&](const Statement &row) { moments.push_back(momentFrom(row)); });
    return moments;
}

std::vector<StarredMomentRecord> Database::getStarredMoments(Date onDayOf)
{
    std::vector<StarredMomentRecord> moments;
    readDayOf(momentColumns, "timestamp", onDayOf, [&](const Statement &row) { moments.push_back(momentFrom(row)); });
    return moments;
}

bool Database::deleteStarredMoment(std::int64_t id)
{
    Statement remove(*this, "DELETE FROM starredMoment WHERE id = ?");
    remove.bind(1, id);
    return ran(remove, "delete starred moment " + std::to_string(id));
}
