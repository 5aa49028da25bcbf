// The row half of deleting the screen recordings of a time range.
#include "Storage/Database.h"

#include "Platform/Core/Console.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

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

    // Holding the connection from the first read to the commit keeps the chunk
    // scheduler from packing a frame between its selection and its deletion.
    std::unique_lock hold(connectionLock());

    // A chunk goes whole as soon as its span touches the range.
    std::vector<std::int64_t> chunkIds;
    PurgeResult result;
    {
        Statement chunks(*this, "SELECT id, chunkPath FROM videoChunk WHERE startTime <= ? AND endTime >= ?");
        if (chunks) {
            chunks.bind(1, toText).bind(2, fromText);
            while (chunks.next()) {
                chunkIds.push_back(chunks.columnInt64(0));
                result.chunkPaths.push_back(chunks.columnText(1));
            }
        }
    }
    const std::string chunkList = joined(chunkIds);

    std::vector<std::int64_t> frameIds;
    {
        std::string sql = "SELECT f.id, f.imagePath, f.chunkId FROM frame f WHERE "
                          "(f.createdAt BETWEEN ? AND ? AND f.chunkId IS NULL)";
        if (!chunkIds.empty())
            sql += " OR f.chunkId IN (" + chunkList + ")";
        Statement frames(*this, sql);
        if (frames) {
            frames.bind(1, fromText).bind(2, toText);
            // Every deleted frame's image goes too: a packed frame's image is
            // normally gone already, but a run cut short between the chunk's commit
            // and the deletion of its images leaves it behind.
            while (frames.next()) {
                frameIds.push_back(frames.columnInt64(0));
                result.framePaths.push_back(frames.columnText(1));
            }
        }
    }
    if (frameIds.empty() && chunkIds.empty())
        return {};

    // Every step must succeed: otherwise the transaction rolls back and the
    // caller removes no file, so rows and files never part ways.
    Transaction transaction(*this);
    if (!transaction.began())
        return {};
    if (!frameIds.empty()) {
        const std::string frameList = joined(frameIds);
        for (const std::string &statement : {"DELETE FROM ocrContent WHERE frameId IN (" + frameList + ")",
                                             "DELETE FROM ocrBounds WHERE frameId IN (" + frameList + ")",
                                             "DELETE FROM frame WHERE id IN (" + frameList + ")"})
            if (!execute(statement))
                return {};
    }
    if (!chunkIds.empty() && !execute("DELETE FROM videoChunk WHERE id IN (" + chunkList + ")"))
        return {};
    // The files go after the commit; noted with the rows, a kill before they
    // are gone leaves the next start to remove them.
    if (!noteDeletions(NotedDeletion::Kind::frame, result.framePaths) ||
        !noteDeletions(NotedDeletion::Kind::chunk, result.chunkPaths))
        return {};
    if (!transaction.commit())
        return {};

    result.frameCount = int(frameIds.size());
    result.chunkCount = int(chunkIds.size());
    Console::print("Database: Purged " + std::to_string(result.frameCount) + " frames and " +
                   std::to_string(result.chunkCount) + " chunks between " + fromText + " and " + toText);
    return result;
}
