#pragma once

#include "Storage/SearchStore.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// A store held in memory that answers like the real one: times compare as stored
// text, "before" and "after" are strict, pages come newest first. Searches answer
// with the hits a test sets and remember how they were asked.
class InMemorySearchStore : public SearchStore
{
public:
    std::vector<FrameRecord> frames;
    std::vector<std::string> apps;
    std::vector<SearchResult> frameHits;
    std::vector<TranscriptSearchResult> transcriptHits;
    std::vector<AudioSegmentRecord> recordings;
    std::vector<StarredMomentRecord> starred;

    struct FrameSearch
    {
        std::string query;
        bool sortByRecent = false;
        int limit = 0;
        std::set<std::string> includedApps;
    };
    std::vector<FrameSearch> frameSearches;
    std::vector<std::string> transcriptSearches;
    // The latest transcription job by recording id.
    std::map<std::int64_t, TranscriptionJobRecord> jobs;
    int frameReads = 0;
    int recordingDayLoads = 0;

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
};

// Fixture builders.
using TimePoint = std::chrono::system_clock::time_point;
TimePoint utc(const std::string &iso8601);
FrameRecord frameAt(std::int64_t id, TimePoint time);
// `count` frames with ids 1… , one every 5 seconds, the newest (id `count`) at `newest`.
std::vector<FrameRecord> framesEveryFiveSeconds(int count, TimePoint newest);

// Runs the event loop until `done` holds or two seconds pass.
bool processEventsUntil(const std::function<bool()> &done);
