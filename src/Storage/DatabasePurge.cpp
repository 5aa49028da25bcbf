// The row half of deleting the screen recordings of a time range.
#include "Storage/Database.h"

#include "Platform/Core/Console.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <sqlite3.h>

namespace {

std::string joined(const std::vector<std::int64_t> &ids)
{
    std::string list;
    for (const std::int64_t id : ids) {
        if (!list.empty())
            list += ',';
        list += std::to_string(id);
    }
    return list;
}

} // namespace

Database::PurgeResult Database::purgeScreenRecordingRows(Date from, Date to)
{
    const std::string fromText = TimeFormatting::iso8601(from);
    const std::string toText = TimeFormatting::iso8601(to);
    const auto failed = [&](const std::string &failure) {
        Console::print("Database: Could not delete the screen recordings between " + fromText + " and " + toText +
                       " (" + failure + "); nothing was deleted");
        PurgeResult result;
        result.failure = failure;
        return result;
    };

    // Holding the connection from the first read to the commit keeps the chunk
    // scheduler from packing a frame between its selection and its deletion.
    std::unique_lock hold(connectionLock());

    // A chunk goes whole as soon as its span touches the range.
    std::vector<std::int64_t> chunkIds;
    PurgeResult result;
    {
        Statement chunks(*this, "SELECT id, chunkPath FROM videoChunk WHERE startTime <= ? AND endTime >= ?");
        int answer = chunks ? chunks.bind(1, toText).bind(2, fromText).step() : SQLITE_ERROR;
        for (; answer == SQLITE_ROW; answer = chunks.step()) {
            chunkIds.push_back(chunks.columnInt64(0));
            result.chunkPaths.push_back(chunks.columnText(1));
        }
        if (answer != SQLITE_DONE)
            return failed(chunks.errorMessage());
    }
    const std::string chunkList = joined(chunkIds);

    std::vector<std::int64_t> frameIds;
    {
        std::string sql = "SELECT f.id, f.imagePath, f.chunkId FROM frame f WHERE "
                          "(f.createdAt BETWEEN ? AND ? AND f.chunkId IS NULL)";
        if (!chunkIds.empty())
            sql += " OR f.chunkId IN (" + chunkList + ")";
        Statement frames(*this, sql);
        // Every deleted frame's image goes too: a packed frame's image is
        // normally gone already, but a run cut short between the chunk's commit
        // and the deletion of its images leaves it behind.
        int answer = frames ? frames.bind(1, fromText).bind(2, toText).step() : SQLITE_ERROR;
        for (; answer == SQLITE_ROW; answer = frames.step()) {
            frameIds.push_back(frames.columnInt64(0));
            result.framePaths.push_back(frames.columnText(1));
        }
        if (answer != SQLITE_DONE)
            return failed(frames.errorMessage());
    }
    if (frameIds.empty() && chunkIds.empty())
        return {};

    // Every step must succeed: otherwise the transaction rolls back and the
    // caller removes no file, so rows and files never part ways.
    Transaction transaction(*this);
    if (!transaction.began())
        return failed(transaction.errorMessage());
    std::vector<std::string> statements;
    if (!frameIds.empty()) {
        const std::string frameList = joined(frameIds);
        statements = {"DELETE FROM ocrContent WHERE frameId IN (" + frameList + ")",
                      "DELETE FROM ocrBounds WHERE frameId IN (" + frameList + ")",
                      "DELETE FROM frame WHERE id IN (" + frameList + ")"};
    }
    if (!chunkIds.empty())
        statements.push_back("DELETE FROM videoChunk WHERE id IN (" + chunkList + ")");
    for (const std::string &sql : statements) {
        Statement statement(*this, sql);
        if (!statement || !statement.run())
            return failed(statement.errorMessage());
    }
    // The files go after the commit; noted with the rows, a kill before they
    // are gone leaves the next start to remove them.
    if (!noteDeletions(NotedDeletion::Kind::frame, result.framePaths) ||
        !noteDeletions(NotedDeletion::Kind::chunk, result.chunkPaths))
        return failed(sqlite3_errmsg(m_db));
    if (!transaction.commit())
        return failed(transaction.errorMessage());

    result.frameCount = int(frameIds.size());
    result.chunkCount = int(chunkIds.size());
    Console::print("Database: Purged " + std::to_string(result.frameCount) + " frames and " +
                   std::to_string(result.chunkCount) + " chunks between " + fromText + " and " + toText);
    return result;
}
