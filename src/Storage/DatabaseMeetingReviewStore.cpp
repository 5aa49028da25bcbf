#include "Storage/DatabaseMeetingReviewStore.h"

#include "Storage/Database.h"

MeetingReviewStore &MeetingReviewStore::shared()
{
    static DatabaseMeetingReviewStore store(Database::shared());
    return store;
}

std::vector<TranscriptRecord> DatabaseMeetingReviewStore::getTranscripts(std::int64_t audioSegmentId)
{
    return m_database.getTranscripts(audioSegmentId);
}

std::vector<FrameRecord> DatabaseMeetingReviewStore::getFramesInRange(TimePoint start, TimePoint end, int limit)
{
    return m_database.getFramesInRange(start, end, limit);
}

bool DatabaseMeetingReviewStore::hasActiveTranscriptionJob(std::int64_t audioSegmentId)
{
    return m_database.hasActiveTranscriptionJob(audioSegmentId);
}

std::optional<TranscriptionJobRecord> DatabaseMeetingReviewStore::latestTranscriptionJob(std::int64_t audioSegmentId)
{
    return m_database.latestTranscriptionJob(audioSegmentId);
}

std::optional<std::string> DatabaseMeetingReviewStore::deleteAudioSegment(std::int64_t id, MediaFileNames::Tally *files)
{
    return m_database.deleteAudioSegment(id, files);
}

bool DatabaseMeetingReviewStore::recordingExists(std::int64_t audioSegmentId)
{
    return !m_database.isOpen() || m_database.getAudioSegment(audioSegmentId).has_value();
}
