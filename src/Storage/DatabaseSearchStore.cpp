#include "Storage/DatabaseSearchStore.h"

#include "Storage/Database.h"

SearchStore &SearchStore::shared()
{
    static DatabaseSearchStore store(Database::shared());
    return store;
}

int DatabaseSearchStore::frameCount()
{
    return m_database.getFrameCount();
}

std::vector<std::string> DatabaseSearchStore::getDistinctApps()
{
    return m_database.getDistinctApps();
}

std::vector<SearchResult> DatabaseSearchStore::searchFrames(const std::string &query, bool sortByRecent, int limit,
                                                            const std::set<std::string> &includedApps)
{
    return m_database.searchFrames(query, sortByRecent, limit, includedApps);
}

std::vector<TranscriptSearchResult> DatabaseSearchStore::searchTranscripts(const std::string &query, int limit)
{
    return m_database.searchTranscripts(query, limit);
}

std::vector<FrameRecord> DatabaseSearchStore::getFramesInRange(TimePoint start, TimePoint end, int limit)
{
    return m_database.getFramesInRange(start, end, limit);
}

std::vector<FrameRecord> DatabaseSearchStore::getRecentFrames(int limit)
{
    return m_database.getRecentFrames(limit);
}

std::vector<FrameRecord> DatabaseSearchStore::getFramesBefore(const std::string &createdAt, int limit)
{
    return m_database.getFramesBefore(createdAt, limit);
}

std::vector<FrameRecord> DatabaseSearchStore::getFramesAfter(const std::string &createdAt, int limit)
{
    return m_database.getFramesAfter(createdAt, limit);
}

std::optional<FrameRecord> DatabaseSearchStore::getFrame(std::int64_t id)
{
    return m_database.getFrame(id);
}

std::vector<AudioSegmentRecord> DatabaseSearchStore::getAudioSegments(const std::optional<std::string> &before,
                                                                      int limit)
{
    return m_database.getAudioSegments(before, limit);
}

std::vector<AudioSegmentRecord> DatabaseSearchStore::getAudioSegmentsOnDayOf(TimePoint date)
{
    return m_database.getAudioSegments(date);
}

std::vector<StarredMomentRecord> DatabaseSearchStore::getStarredMoments(const std::optional<std::string> &before,
                                                                        int limit)
{
    return m_database.getStarredMoments(before, limit);
}

std::vector<StarredMomentRecord> DatabaseSearchStore::getStarredMomentsOnDayOf(TimePoint date)
{
    return m_database.getStarredMoments(date);
}

std::optional<TranscriptionJobRecord> DatabaseSearchStore::latestTranscriptionJob(std::int64_t audioSegmentId)
{
    return m_database.latestTranscriptionJob(audioSegmentId);
}

void DatabaseSearchStore::deleteStarredMoment(std::int64_t id)
{
    m_database.deleteStarredMoment(id);
}
