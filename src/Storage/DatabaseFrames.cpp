// Frame, segment, application, text-rectangle and video-chunk queries.
#include "Storage/Database.h"

#include "Platform/Console.h"
#include "Storage/LocalCalendar.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace {

using TimeFormatting::iso8601;

// At most `count` user-perceived characters (grapheme clusters) of a UTF-8 text.
std::string firstGraphemes(const std::string &text, int count)
{
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    int seen = 0;
    while (finder.toNextBoundary() != -1) {
        if (++seen == count)
            return finder.position() >= string.size() ? text : string.left(finder.position()).toStdString();
    }
    return text;
}

std::vector<FrameRecord> readFrames(Statement &statement)
{
    std::vector<FrameRecord> frames;
    while (statement.next())
        frames.push_back(Database::frameRecord(statement));
    return frames;
}

std::optional<FrameRecord> readFrame(Statement &statement)
{
    if (!statement || !statement.next())
        return std::nullopt;
    return Database::frameRecord(statement);
}

} // namespace

const char *const Database::frameQueryHead = "SELECT f.id, f.createdAt, f.imagePath, f.width, f.height, f.ocrStatus, "
                                             "s.windowTitle, a.name as appName, a.bundleId, f.chunkId, f.frameIndex "
                                             "FROM frame f "
                                             "LEFT JOIN segment s ON s.id = f.segmentId "
                                             "LEFT JOIN app a ON a.id = s.appId ";

FrameRecord Database::frameRecord(const Statement &row)
{
    FrameRecord frame;
    frame.id = row.columnInt64(0);
    frame.createdAt = row.columnText(1);
    frame.imagePath = row.columnText(2);
    frame.width = row.columnInt(3);
    frame.height = row.columnInt(4);
    // A NULL status (the column allows it, no writer leaves it) reads as empty text.
    frame.ocrStatus = row.columnText(5);
    frame.windowTitle = row.optionalText(6);
    frame.appName = row.optionalText(7);
    frame.bundleId = row.optionalText(8);
    frame.chunkId = row.optionalInt64(9);
    frame.frameIndex = row.optionalInt(10);
    return frame;
}

std::int64_t Database::upsertApp(const std::string &bundleId, const std::string &name)
{
    {
        Statement upsert(*this, "INSERT INTO app (bundleId, name) VALUES (?, ?) "
                                "ON CONFLICT(bundleId) DO UPDATE SET name = excluded.name RETURNING id");
        if (upsert) {
            upsert.bind(1, bundleId).bind(2, name);
            if (upsert.next())
                return upsert.columnInt64(0);
        }
    }
    Statement select(*this, "SELECT id FROM app WHERE bundleId = ?");
    if (!select)
        return -1;
    select.bind(1, bundleId);
    return select.next() ? select.columnInt64(0) : -1;
}

void Database::updateSegmentEndTime(std::int64_t segmentId, Date endTime)
{
    Statement update(*this, "UPDATE segment SET endTime = ? WHERE id = ?");
    if (!update)
        return;
    update.bind(1, iso8601(endTime)).bind(2, segmentId);
    update.run();
}

void Database::insertOcrBounds(std::int64_t frameId, const std::vector<OcrBound> &bounds)
{
    Statement insert(*this, "INSERT INTO ocrBounds (frameId, text, minX, minY, maxX, maxY) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert)
        return;
    for (const OcrBound &line : bounds) {
        insert.reset();
        insert.bind(1, frameId)
            .bind(2, firstGraphemes(line.text, 100))
            .bind(3, line.bounds.x)
            .bind(4, line.bounds.y)
            .bind(5, line.bounds.maxX())
            .bind(6, line.bounds.maxY());
        insert.run();
    }
}

std::int64_t Database::insertVideoChunk(Date startTime, Date endTime, const std::string &chunkPath, int frameCount)
{
    Statement insert(*this, "INSERT INTO videoChunk (startTime, endTime, chunkPath, frameCount, status) "
                            "VALUES (?, ?, ?, ?, 'ready')");
    if (!insert)
        return -1;
    insert.bind(1, iso8601(startTime)).bind(2, iso8601(endTime)).bind(3, chunkPath).bind(4, frameCount);
    return insert.insert();
}

void Database::deleteFrame(std::int64_t frameId)
{
    const std::string id = std::to_string(frameId);
    execute("DELETE FROM ocrContent WHERE frameId = " + id);
    execute("DELETE FROM ocrBounds WHERE frameId = " + id);
    execute("DELETE FROM frame WHERE id = " + id);
    Console::print("Database: Deleted ghost frame " + id);
}

std::vector<FrameRecord> Database::getRecentFrames(int limit)
{
    Statement query(*this, std::string(frameQueryHead) + "ORDER BY f.createdAt DESC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, limit);
    return readFrames(query);
}

std::vector<FrameRecord> Database::getFramesInRange(Date start, Date end, int limit)
{
    Statement query(*this, std::string(frameQueryHead) +
                               "WHERE f.createdAt BETWEEN ? AND ? ORDER BY f.createdAt DESC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, iso8601(start)).bind(2, iso8601(end)).bind(3, limit);
    return readFrames(query);
}

std::vector<FrameRecord> Database::getFramesBefore(const std::string &createdAt, int limit)
{
    Statement query(*this, std::string(frameQueryHead) + "WHERE f.createdAt < ? ORDER BY f.createdAt DESC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, createdAt).bind(2, limit);
    return readFrames(query);
}

std::vector<FrameRecord> Database::getFramesAfter(const std::string &createdAt, int limit)
{
    Statement query(*this, std::string(frameQueryHead) + "WHERE f.createdAt > ? ORDER BY f.createdAt ASC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, createdAt).bind(2, limit);
    return readFrames(query);
}

std::optional<FrameRecord> Database::getFirstFrameForHour(Date date, int hour)
{
    const std::optional<Date> start = LocalCalendar::startOfHour(date, hour);
    if (!start)
        return std::nullopt;
    Statement query(*this, std::string(frameQueryHead) +
                               "WHERE f.createdAt >= ? AND f.createdAt < ? ORDER BY f.createdAt ASC LIMIT 1");
    if (!query)
        return std::nullopt;
    query.bind(1, iso8601(*start)).bind(2, iso8601(*start + std::chrono::hours(1)));
    return readFrame(query);
}

std::vector<FrameRecord> Database::getPendingOCRFrames(std::int64_t beforeId, Date olderThan, int limit)
{
    Statement query(*this, std::string(frameQueryHead) +
                               "WHERE f.ocrStatus = 'pending' AND f.id < ? AND f.createdAt < ? "
                               "ORDER BY f.id DESC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, beforeId).bind(2, iso8601(olderThan)).bind(3, limit);
    return readFrames(query);
}

std::optional<FrameRecord> Database::getFrame(std::int64_t id)
{
    Statement query(*this, std::string(frameQueryHead) + "WHERE f.id = ?");
    if (query)
        query.bind(1, id);
    return readFrame(query);
}

std::optional<FrameRecord> Database::getLatestFrame()
{
    Statement query(*this, std::string(frameQueryHead) + "ORDER BY f.createdAt DESC LIMIT 1");
    return readFrame(query);
}

std::optional<Database::ChunkInfo> Database::getChunkInfo(std::int64_t chunkId)
{
    Statement query(*this, "SELECT chunkPath, frameCount FROM videoChunk WHERE id = ?");
    if (!query)
        return std::nullopt;
    query.bind(1, chunkId);
    if (!query.next())
        return std::nullopt;
    return ChunkInfo{query.columnText(0), query.columnInt(1)};
}

std::vector<Database::OcrBound> Database::getOcrBounds(std::int64_t frameId)
{
    // Ordered by id so that the lines come back in the order they were stored.
    Statement query(*this, "SELECT text, minX, minY, maxX, maxY FROM ocrBounds WHERE frameId = ? ORDER BY id");
    if (!query)
        return {};
    query.bind(1, frameId);
    std::vector<OcrBound> lines;
    while (query.next()) {
        const double minX = query.columnDouble(1), minY = query.columnDouble(2);
        lines.push_back({query.columnText(0), Rect{minX, minY, query.columnDouble(3) - minX,
                                                   query.columnDouble(4) - minY}});
    }
    return lines;
}

int Database::getPendingOCRFrameCount(Date olderThan)
{
    Statement query(*this, "SELECT COUNT(*) FROM frame WHERE ocrStatus = 'pending' AND createdAt < ?");
    if (!query)
        return 0;
    query.bind(1, iso8601(olderThan));
    return query.next() ? query.columnInt(0) : 0;
}

std::vector<Database::UnchunkedFrame> Database::getUnchunkedFrames(Date olderThan, Date pendingOlderThan, int limit)
{
    Statement query(*this, "SELECT id, imagePath, createdAt, width, height FROM frame "
                           "WHERE chunkId IS NULL AND createdAt < ? "
                           "AND (ocrStatus != 'pending' OR createdAt < ?) "
                           "ORDER BY createdAt ASC LIMIT ?");
    if (!query)
        return {};
    query.bind(1, iso8601(olderThan)).bind(2, iso8601(pendingOlderThan)).bind(3, limit);
    std::vector<UnchunkedFrame> frames;
    while (query.next()) {
        const std::optional<Date> createdAt = TimeFormatting::parseIso8601(query.columnText(2));
        if (!createdAt)
            continue;
        frames.push_back({query.columnInt64(0), query.columnText(1), *createdAt, query.columnInt(3),
                          query.columnInt(4)});
    }
    return frames;
}

std::set<std::string> Database::getDatesWithFrames()
{
    Statement query(*this, "SELECT DISTINCT date(createdAt, 'localtime') FROM frame");
    std::set<std::string> dates;
    if (!query)
        return dates;
    while (query.next())
        if (const std::optional<std::string> date = query.optionalText(0))
            dates.insert(*date);
    return dates;
}

std::set<int> Database::getHoursWithFrames(Date date)
{
    const auto day = LocalCalendar::dayBounds(date);
    if (!day)
        return {};
    Statement query(*this, "SELECT DISTINCT CAST(strftime('%H', createdAt, 'localtime') AS INTEGER) FROM frame "
                           "WHERE createdAt >= ? AND createdAt < ?");
    if (!query)
        return {};
    query.bind(1, iso8601(day->first)).bind(2, iso8601(day->second));
    std::set<int> hours;
    while (query.next())
        hours.insert(query.columnInt(0));
    return hours;
}
