#pragma once

#include "Storage/TimelineStore.h"

class Database;

// The timeline's queries on a Database.
class DatabaseTimelineStore : public TimelineStore
{
public:
    explicit DatabaseTimelineStore(Database &database) : m_database(database) {}

    std::set<std::string> getDatesWithFrames() override;
    std::set<int> getHoursWithFrames(TimePoint date) override;
    std::optional<FrameRecord> getFirstFrameForHour(TimePoint date, int hour) override;
    std::optional<FrameRecord> getFrame(std::int64_t id) override;
    std::optional<ChunkInfo> getChunkInfo(std::int64_t chunkId) override;
    std::vector<OcrBound> getOcrBounds(std::int64_t frameId) override;
    std::vector<AudioSegmentRecord> getAudioSegmentsInRange(TimePoint start, TimePoint end) override;
    std::optional<AudioSegmentRecord> getAudioSegment(std::int64_t id) override;

private:
    Database &m_database;
};
