#include "Storage/DatabaseTimelineStore.h"

#include "Storage/Database.h"

TimelineStore &TimelineStore::shared()
{
    static DatabaseTimelineStore store(Database::shared());
    return store;
}

std::set<std::string> DatabaseTimelineStore::getDatesWithFrames()
{
    return m_database.getDatesWithFrames();
}

std::set<int> DatabaseTimelineStore::getHoursWithFrames(TimePoint date)
{
    return m_database.getHoursWithFrames(date);
}

std::optional<FrameRecord> DatabaseTimelineStore::getFirstFrameForHour(TimePoint date, int hour)
{
    return m_database.getFirstFrameForHour(date, hour);
}

std::optional<FrameRecord> DatabaseTimelineStore::getFrame(std::int64_t id)
{
    return m_database.getFrame(id);
}

std::optional<ChunkInfo> DatabaseTimelineStore::getChunkInfo(std::int64_t chunkId)
{
    return m_database.getChunkInfo(chunkId);
}

std::vector<OcrBound> DatabaseTimelineStore::getOcrBounds(std::int64_t frameId)
{
    return m_database.getOcrBounds(frameId);
}

std::vector<AudioSegmentRecord> DatabaseTimelineStore::getAudioSegmentsInRange(TimePoint start, TimePoint end)
{
    return m_database.getAudioSegmentsInRange(start, end);
}

std::optional<AudioSegmentRecord> DatabaseTimelineStore::getAudioSegment(std::int64_t id)
{
    return m_database.getAudioSegment(id);
}
