#pragma once

#include "Storage/WorkspaceStore.h"

class Database;

// The workspace's operations on a Database.
class DatabaseWorkspaceStore : public WorkspaceStore
{
public:
    explicit DatabaseWorkspaceStore(Database &database) : m_database(database) {}

    std::vector<AudioSegmentRecord> getAllMeetingSegments() override;
    std::map<std::int64_t, std::string> getAllMeetingSummaryNames() override;
    std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId) override;
    std::optional<MeetingSummaryRecord> getMeetingSummary(std::int64_t audioSegmentId) override;
    bool saveMeetingSummary(std::int64_t audioSegmentId, const std::string &meetingName, const std::string &summary,
                            const std::vector<std::string> &ownerActionItems,
                            const std::vector<std::string> &othersActionItems) override;
    void deleteAudioSegment(std::int64_t id) override;
    std::int64_t insertImportedRecording(TimePoint startTime, const std::string &audioPath) override;
    bool completeImportedRecording(std::int64_t id, TimePoint endTime, double duration) override;
    std::vector<SuperAttendee> getAllAttendees() override;
    std::optional<SuperAttendee> getAttendee(std::int64_t id) override;
    std::vector<SuperAttendee> getAttendeesForMeeting(std::int64_t audioSegmentId) override;
    std::vector<AudioSegmentRecord> getMeetingsForAttendee(std::int64_t attendeeId) override;
    std::int64_t insertAttendee(const std::string &name, AttendeeRole role) override;
    void updateAttendee(const SuperAttendee &attendee) override;
    void setOwnerAttendee(std::int64_t id) override;
    void deleteAttendee(std::int64_t id) override;
    void linkAttendeeToMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId) override;
    void unlinkAttendeeFromMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId) override;
    std::vector<SuperSpeakerAttribution> getAttributionsForMeeting(std::int64_t audioSegmentId) override;
    void attributeTranscript(std::int64_t transcriptId, std::int64_t attendeeId) override;
    void removeTranscriptAttribution(std::int64_t transcriptId) override;

private:
    Database &m_database;
};
