// Frame, segment, application, text-rectangle and video-chunk queries.
#include "Storage/Database.h"

#include "Platform/Core/Console.h"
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

std::int64_t Database::insertSegment(std::int64_t appId, Date startTime, const std::optional<std::string> &windowTitle)
{
    Statement insert(*this, "INSERT INTO segment (type, appId, startTime, endTime, windowTitle) VALUES (?, ?, ?, ?, ?)");
    if (!insert)
        return -1;
    const std::string start = iso8601(startTime);
    insert.bind(1, "screenshot").bind(2, appId).bind(3, start).bind(4, start).bind(5, windowTitle);
    return insert.insert();
}

bool Database::updateSegmentEndTime(std::int64_t segmentId, Date endTime)
{
    Statement update(*this, "UPDATE segment SET endTime = ? WHERE id = ?");
    update.bind(1, iso8601(endTime)).bind(2, segmentId);
    return ran(update, "extend segment " + std::to_string(segmentId));
}

std::int64_t Database::insertFrame(Date createdAt, std::int64_t segmentId, const std::string &imagePath, int width,
                                   int height)
{
    Statement insert(*this, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) "
                            "VALUES (?, ?, ?, ?, ?, 'pending')");
    if (!insert)
        return -1;
    insert.bind(1, iso8601(createdAt)).bind(2, segmentId).bind(3, imagePath).bind(4, width).bind(5, height);
    return insert.insert();
}

bool Database::storeRecognizedText(std::int64_t frameId, const std::vector<OcrBound> &lines, TextOverwrite overwrite)
{
    const char *const state = lines.empty() ? "empty" : "done";
    Transaction transaction(*this);
    if (!transaction.began())
        return false;

    // The state goes first: for the backfill it is also the test that the frame
    // is still waiting, so a late answer never replaces the live path's.
    {
        Statement update(*this, overwrite == TextOverwrite::onlyWhilePending
                                    ? "UPDATE frame SET ocrStatus = ? WHERE id = ? AND ocrStatus = 'pending'"
                                    : "UPDATE frame SET ocrStatus = ? WHERE id = ?");
        const int changed = update ? update.bind(1, state).bind(2, frameId).runCountingChanges() : -1;
        if (changed < 0 || (overwrite == TextOverwrite::onlyWhilePending && changed == 0))
            return false;
    }

    // The earlier text and rectangles go, so that the full-text index holds only
    // the newest text of a frame recognised again and the frame has one set of
    // rectangles.
    for (const char *sql : {"DELETE FROM ocrContent WHERE frameId = ?", "DELETE FROM ocrBounds WHERE frameId = ?"}) {
        Statement remove(*this, sql);
        if (!remove || !remove.bind(1, frameId).run())
            return false;
    }
    if (!lines.empty()) {
        std::string text;
        for (const OcrBound &line : lines) {
            if (!text.empty())
                text += ' ';
            text += line.text;
        }
        Statement insert(*this, "INSERT INTO ocrContent (frameId, text) VALUES (?, ?)");
        if (!insert || !insert.bind(1, frameId).bind(2, text).run() || !insertOcrBounds(frameId, lines))
            return false;
    }
    return transaction.commit();
}

bool Database::markOCRFailed(std::int64_t frameId)
{
    Statement update(*this, "UPDATE frame SET ocrStatus = 'failed' WHERE id = ? AND ocrStatus = 'pending'");
    update.bind(1, frameId);
    return ran(update, "mark frame " + std::to_string(frameId) + " failed");
}

bool Database::insertOcrBounds(std::int64_t frameId, const std::vector<OcrBound> &bounds)
{
    Statement insert(*this, "INSERT INTO ocrBounds (frameId, text, minX, minY, maxX, maxY) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert)
        return false;
    for (const OcrBound &line : bounds) {
        insert.reset();
        insert.bind(1, frameId)
            .bind(2, firstGraphemes(line.text, 100))
            .bind(3, line.bounds.x)
            .bind(4, line.bounds.y)
            .bind(5, line.bounds.maxX())
            .bind(6, line.bounds.maxY());
        if (!insert.run())
            return false;
    }
    return true;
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

bool Database::isChunkPathInUse(const std::string &chunkPath)
{
    Statement query(*this, "SELECT COUNT(*) FROM videoChunk WHERE chunkPath = ?");
    if (!query)
        return true;
    query.bind(1, chunkPath);
    return !query.next() || query.columnInt64(0) > 0;
}

int Database::assignFrameToChunk(std::int64_t frameId, std::int64_t chunkId, int frameIndex)
{
    Statement update(*this, "UPDATE frame SET chunkId = ?, frameIndex = ? WHERE id = ?");
    if (!update)
        return -1;
    return update.bind(1, chunkId).bind(2, frameIndex).bind(3, frameId).runCountingChanges();
}

bool Database::deleteFrame(std::int64_t frameId)
{
    const std::string id = std::to_string(frameId);
    Transaction transaction(*this);
    if (!transaction.began())
        return false;
    for (const std::string &statement : {"DELETE FROM ocrContent WHERE frameId = " + id,
                                         "DELETE FROM ocrBounds WHERE frameId = " + id,
                                         "DELETE FROM frame WHERE id = " + id})
        if (!execute(statement))
            return false; // the transaction rolls back
    if (!transaction.commit())
        return false;
    Console::print("Database: Deleted ghost frame " + id);
    return true;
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

int Database::getFrameCount()
{
    Statement count(*this, "SELECT COUNT(*) FROM frame");
    return count && count.next() ? count.columnInt(0) : 0;
}

std::optional<Database::ChunkInfo> Database::getChunkInfo(std::int64_t chunkId)
{
    std::optional<StoreFailure> failure;
    return getChunkInfo(chunkId, failure);
}

std::optional<Database::ChunkInfo> Database::getChunkInfo(std::int64_t chunkId, std::optional<StoreFailure> &failure)
{
    failure.reset();
    Statement query(*this, "SELECT chunkPath, frameCount FROM videoChunk WHERE id = ?");
    if (!query) {
        failure = query.failure();
        return std::nullopt;
    }
    query.bind(1, chunkId);
    if (!query.next()) {
        if (!query.errorMessage().empty())
            failure = query.failure();
        return std::nullopt;
    }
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
    // The unary plus keeps the planner off the time index, whose range is nearly
    // the whole table: the count then reads only the index of pending frames.
    Statement query(*this, "SELECT COUNT(*) FROM frame WHERE ocrStatus = 'pending' AND +createdAt < ?");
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
