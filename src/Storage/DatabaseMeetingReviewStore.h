#pragma once

#include "Storage/MeetingReviewStore.h"

class Database;

// The review window's operations on a Database.
class DatabaseMeetingReviewStore : public MeetingReviewStore
{
public:
    explicit DatabaseMeetingReviewStore(Database &database) : m_database(database) {}

    std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId) override;
    std::vector<FrameRecord> getFramesInRange(TimePoint start, TimePoint end, int limit) override;
    bool hasActiveTranscriptionJob(std::int64_t audioSegmentId) override;
    std::optional<TranscriptionJobRecord> latestTranscriptionJob(std::int64_t audioSegmentId) override;
    bool recordingExists(std::int64_t audioSegmentId) override;
    std::optional<std::string> deleteAudioSegment(std::int64_t id, MediaFileNames::Tally *files) override;

private:
    Database &m_database;
};
