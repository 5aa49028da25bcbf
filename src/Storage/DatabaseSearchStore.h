#pragma once

#include "Storage/SearchStore.h"

class Database;

// The search model's queries on a Database.
class DatabaseSearchStore : public SearchStore
{
public:
    explicit DatabaseSearchStore(Database &database) : m_database(database) {}

    int frameCount() override;
    std::vector<std::string> getDistinctApps() override;
    std::vector<SearchResult> searchFrames(const std::string &query, bool sortByRecent, int limit,
                                           const std::set<std::string> &includedApps) override;
    std::vector<TranscriptSearchResult> searchTranscripts(const std::string &query, int limit) override;
    std::vector<FrameRecord> getFramesInRange(TimePoint start, TimePoint end, int limit) override;
    std::vector<FrameRecord> getRecentFrames(int limit) override;
    std::vector<FrameRecord> getFramesBefore(const std::string &createdAt, int limit) override;
    std::vector<FrameRecord> getFramesAfter(const std::string &createdAt, int limit) override;
    std::optional<FrameRecord> getFrame(std::int64_t id) override;
    std::vector<AudioSegmentRecord> getAudioSegments(const std::optional<std::string> &before, int limit) override;
    std::vector<AudioSegmentRecord> getAudioSegmentsOnDayOf(TimePoint date) override;
    std::optional<TranscriptionJobRecord> latestTranscriptionJob(std::int64_t audioSegmentId) override;
    std::vector<StarredMomentRecord> getStarredMoments(const std::optional<std::string> &before, int limit) override;
    std::vector<StarredMomentRecord> getStarredMomentsOnDayOf(TimePoint date) override;
    void deleteStarredMoment(std::int64_t id) override;

private:
    Database &m_database;
};
