#pragma once

#include "Storage/Records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The store queries the search model runs, one to one with the store's own
// operations of the same names. Every one answers a failure with an empty result
// and throws nothing. shared() is the application's store (DatabaseSearchStore);
// tests give the model a store of their own.
class SearchStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static SearchStore &shared();

    virtual ~SearchStore() = default;

    // The number of stored frames; 0 on failure.
    virtual int frameCount() = 0;
    virtual std::vector<std::string> getDistinctApps() = 0;

    virtual std::vector<SearchResult> searchFrames(const std::string &query, bool sortByRecent, int limit,
                                                   const std::set<std::string> &includedApps) = 0;
    virtual std::vector<TranscriptSearchResult> searchTranscripts(const std::string &query, int limit) = 0;

    virtual std::vector<FrameRecord> getFramesInRange(TimePoint start, TimePoint end, int limit) = 0;
    virtual std::vector<FrameRecord> getRecentFrames(int limit) = 0;
    // Strictly older than the stored text, newest first.
    virtual std::vector<FrameRecord> getFramesBefore(const std::string &createdAt, int limit) = 0;
    // Strictly newer than the stored text, oldest first.
    virtual std::vector<FrameRecord> getFramesAfter(const std::string &createdAt, int limit) = 0;
    virtual std::optional<FrameRecord> getFrame(std::int64_t id) = 0;

    virtual std::vector<AudioSegmentRecord> getAudioSegments(const std::optional<std::string> &before, int limit) = 0;
    virtual std::vector<AudioSegmentRecord> getAudioSegmentsOnDayOf(TimePoint date) = 0;
    // The recording's most recently queued transcription job; none without one.
    virtual std::optional<TranscriptionJobRecord> latestTranscriptionJob(std::int64_t audioSegmentId) = 0;
    virtual std::vector<StarredMomentRecord> getStarredMoments(const std::optional<std::string> &before,
                                                               int limit) = 0;
    virtual std::vector<StarredMomentRecord> getStarredMomentsOnDayOf(TimePoint date) = 0;
    virtual void deleteStarredMoment(std::int64_t id) = 0;
};
